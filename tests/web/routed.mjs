// A shaped link through a router: client, router and server network
// namespaces; the router forwards and shapes its egress both ways with tbf,
// so the queue fills there (a queue on a sender's own egress never fills:
// TCP small queues hold the sender back). The kernel's default congestion
// control here is BBR, which keeps a deep queue nearly empty, and a
// namespace may not change its default; so the client's and the server's
// routes carry "congctl cubic" and every connection through the link, the
// browser's and the server's, runs CUBIC.
//
// Needs root, ip, tc and ping; `routedLinkUnsupported` gives the reason when
// something is missing. Everything made here is deleted at exit, also when
// the runner is killed by its time limit (helpers.mjs turns SIGTERM into an
// exit).
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { BINARY, waitFor } from './helpers.mjs';
import { BareBrowser, shapedLinkUnsupported } from './netns.mjs';

const CLIENT_ADDR = '10.215.1.2';
const SERVER_ADDR = '10.215.2.2';
const PORT = 8764;

const namespaces = new Set();
const processes = new Set();
process.on('exit', () => {
  for (const child of processes) {
    try { process.kill(child.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  for (const ns of namespaces) spawnSync('ip', ['netns', 'del', ns], { stdio: 'ignore' });
});

const run = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();

// Why the routed link cannot be made here, or null when it can.
export function routedLinkUnsupported() {
  const why = shapedLinkUnsupported();
  if (why) return why;
  if (spawnSync('sh', ['-c', 'command -v ping'], { stdio: 'ignore' }).status !== 0) return 'needs ping (iputils-ping)';
  return null;
}

export class RoutedLink {
  // `tag` names the namespaces: tag + "c", "r" and "s".
  static create(tag) {
    const link = new RoutedLink(tag);
    for (const ns of [link.clientNS, link.routerNS, link.serverNS]) {
      run('ip', ['netns', 'add', ns]);
      namespaces.add(ns);
      run('ip', ['-n', ns, 'link', 'set', 'lo', 'up']);
    }
    run('ip', ['link', 'add', 'zrc0', 'netns', link.clientNS, 'type', 'veth', 'peer', 'name', 'zrr0', 'netns', link.routerNS]);
    run('ip', ['link', 'add', 'zrs0', 'netns', link.serverNS, 'type', 'veth', 'peer', 'name', 'zrr1', 'netns', link.routerNS]);
    for (const [ns, dev, addr] of [[link.clientNS, 'zrc0', `${CLIENT_ADDR}/24`], [link.routerNS, 'zrr0', '10.215.1.1/24'],
      [link.routerNS, 'zrr1', '10.215.2.1/24'], [link.serverNS, 'zrs0', `${SERVER_ADDR}/24`]]) {
      run('ip', ['-n', ns, 'addr', 'add', addr, 'dev', dev]);
      run('ip', ['-n', ns, 'link', 'set', dev, 'up']);
    }
    run('ip', ['netns', 'exec', link.routerNS, 'sysctl', '-qw', 'net.ipv4.ip_forward=1']);
    run('ip', ['-n', link.clientNS, 'route', 'add', 'default', 'via', '10.215.1.1', 'dev', 'zrc0', 'congctl', 'cubic']);
    run('ip', ['-n', link.serverNS, 'route', 'add', 'default', 'via', '10.215.2.1', 'dev', 'zrs0', 'congctl', 'cubic']);
    return link;
  }

  constructor(tag) {
    this.clientNS = `${tag}c`;
    this.routerNS = `${tag}r`;
    this.serverNS = `${tag}s`;
    this.base = `http://${SERVER_ADDR}:${PORT}`;
  }

  // Both directions through tbf at `mbit` Mbit/s with a queue of `latency`
  // (tc's text, e.g. "500ms").
  shape(mbit, latency) {
    for (const dev of ['zrr0', 'zrr1']) {
      spawnSync('ip', ['netns', 'exec', this.routerNS, 'tc', 'qdisc', 'del', 'dev', dev, 'root'], { stdio: 'ignore' });
      run('ip', ['netns', 'exec', this.routerNS, 'tc', 'qdisc', 'add', 'dev', dev, 'root', 'tbf', 'rate', `${mbit}mbit`,
        'burst', '32k', 'latency', latency]);
    }
  }

  destroy() {
    for (const ns of [this.clientNS, this.routerNS, this.serverNS]) {
      spawnSync('ip', ['netns', 'del', ns], { stdio: 'ignore' });
      namespaces.delete(ns);
    }
  }

  // The real server in the server's namespace, at a raised priority.
  async startServer() {
    const child = spawn('ip', ['netns', 'exec', this.serverNS, 'nice', '-n', '-10', BINARY],
      { env: { ...process.env, APP_PORT_WEB: String(PORT) }, stdio: 'ignore' });
    processes.add(child);
    child.on('exit', () => processes.delete(child));
    await waitFor('the server in its namespace', () => spawnSync('ip', ['netns', 'exec', this.clientNS, 'bash', '-c',
      `exec 3<>/dev/tcp/${SERVER_ADDR}/${PORT}`], { stdio: 'ignore' }).status === 0, 10000);
    return {
      stop: async () => {
        if (child.exitCode !== null || child.signalCode !== null) return;
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGKILL');
        await exited;
      },
    };
  }

  // Chromium in the client's namespace with no driver attached.
  launchBrowser() {
    return BareBrowser.launch(['ip', 'netns', 'exec', this.clientNS, 'nice', '-n', '-10']);
  }

  // Congestion controls of the server's connections on its port, counted.
  serverCongestion() {
    const out = run('ip', ['netns', 'exec', this.serverNS, 'ss', '-tin', 'sport', '=', `:${PORT}`]);
    return { cubic: (out.match(/\bcubic\b/g) || []).length, bbr: (out.match(/\bbbr\b/g) || []).length };
  }

  // ping from the client to the server through the link, five a second for
  // `seconds`: the median and the count of its answers, or null for none.
  ping(seconds) {
    return new Promise((resolve) => {
      const child = spawn('ip', ['netns', 'exec', this.clientNS, 'ping', '-n', '-i', '0.2', '-w', String(seconds), SERVER_ADDR]);
      processes.add(child);
      let out = '';
      child.stdout.on('data', (d) => { out += d; });
      child.on('error', () => resolve(null));
      child.on('exit', () => {
        processes.delete(child);
        const rtts = [...out.matchAll(/time=([\d.]+) ms/g)].map((m) => Number(m[1])).sort((a, b) => a - b);
        resolve(rtts.length ? { n: rtts.length, median: rtts[Math.floor(rtts.length / 2)] } : null);
      });
    });
  }
}
