# Stand-ins for what OpenWrt's rc.common gives an init script: UCI access
# (functions.sh) reading the settings file in $UCI_CONFIG_DIR, and procd.sh,
# which here prints what the script hands to procd, one line per item:
#   instance / command ARG / env NAME=VALUE / respawn ARG / stdout ARG / ...
# The UCI side follows functions.sh: a settings file is shell text of
# config/option calls (what `uci export` prints), values stay data.

config() {
	CONFIG_SECTION="$2"
}

option() {
	local name="$1"
	shift
	export "CONFIG_${CONFIG_SECTION}_${name}=$*"
}

config_load() {
	. "$UCI_CONFIG_DIR/$1"
}

config_get() {
	eval "$1=\${CONFIG_${2}_${3}:-\$4}"
}

config_get_bool() {
	local _raw
	config_get _raw "$2" "$3" "$4"
	case "$_raw" in
	1 | on | true | yes | enabled) eval "$1=1" ;;
	0 | off | false | no | disabled) eval "$1=0" ;;
	*) eval "$1=\$4" ;;
	esac
}

procd_open_instance() {
	echo instance
}

procd_close_instance() {
	echo end
}

# Tables (env, data, limits) end at the first empty item and split each
# NAME=VALUE at the first '=', as procd.sh does.
procd_set_param() {
	local type="$1"
	shift
	case "$type" in
	env | data | limits)
		while [ -n "$1" ]; do
			printf '%s %s=%s\n' "$type" "${1%%=*}" "${1#*=}"
			shift
		done
		;;
	*)
		for item in "$@"; do
			printf '%s %s\n' "$type" "$item"
		done
		;;
	esac
}

procd_add_reload_trigger() {
	printf 'reload-trigger %s\n' "$*"
}
