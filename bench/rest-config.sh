# Sourced by the at-rest benchmark scripts: writes the per-user configuration
# of 200 TCP items in 10 groups, all on one local port, checked every second.
# usage: write_rest_config PORT   (sets $conf under $XDG_CONFIG_HOME)
write_rest_config() {
  conf=$XDG_CONFIG_HOME/Tallomir/Vexilor/Vexilor.ini
  mkdir -p "$(dirname "$conf")"
  {
    printf '[Options]\nTimeout=200\nCheckInterval=1000\n'
    for g in $(seq 10); do
      printf '[Group%d]\nTitle=Group %d\n' "$g" "$g"
      for i in $(seq 20); do printf 'Server%d=Service %d-%d;127.0.0.1:%d\n' "$i" "$g" "$i" "$1"; done
    done
  } >"$conf"
}
