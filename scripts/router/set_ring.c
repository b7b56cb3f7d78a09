/* set-ring DEV RX: sets a NIC's receive ring to RX frames, as `ethtool -G DEV
 * rx RX` does, for a guest without ethtool (the big-endian one built from
 * source: Debian has no big-endian ethtool). Prints the ring it set. */
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

static int ring_call(int fd, struct ifreq* ifr, struct ethtool_ringparam* ring, unsigned cmd) {
  ring->cmd = cmd;
  ifr->ifr_data = (char*)ring;
  return ioctl(fd, SIOCETHTOOL, ifr);
}

int main(int argc, char** argv) {
  if (argc != 3 || strlen(argv[1]) >= IFNAMSIZ || atoi(argv[2]) <= 0) {
    fprintf(stderr, "usage: set-ring DEV RX\n");
    return 2;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strcpy(ifr.ifr_name, argv[1]);
  struct ethtool_ringparam ring;
  memset(&ring, 0, sizeof ring);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || ring_call(fd, &ifr, &ring, ETHTOOL_GRINGPARAM) != 0) {
    perror("set-ring: reading the ring");
    return 1;
  }
  ring.rx_pending = (unsigned)atoi(argv[2]);
  if (ring_call(fd, &ifr, &ring, ETHTOOL_SRINGPARAM) != 0 || ring_call(fd, &ifr, &ring, ETHTOOL_GRINGPARAM) != 0) {
    perror("set-ring: setting the ring");
    return 1;
  }
  printf("set-ring: %s receive ring %u of at most %u\n", argv[1], ring.rx_pending, ring.rx_max_pending);
  return 0;
}
