# The helpers of the tests of mailmend.exe under wine (tests/windows/system-test and
# tests/windows/acceptance-test), sourced by them. They use the caller's `case_name`,
# `scratch`, `source_dir` and `exe`, and set the caller's `status` and `tmux_socket`.
# shellcheck shell=bash
fail() {
  echo "system-test $case_name: $*" >&2
  exit 1
}

# Runs mailmend.exe without a console, as the board's scheduler does: standard input
# empty, standard output and error in files. Sets `status`. mailmend.exe prints something
# on every end (a transcript, the usage text, an error), so a run that printed nothing at
# all is a start of wine that failed before the program ran, which a busy machine now and
# then sees: it is started once more, and standard error says so.
run_exe() {
  local out=$1 err=$2
  shift 2
  status=0
  wine "$exe" "$@" </dev/null >"$out" 2>"$err" || status=$?
  if [ ! -s "$out" ] && [ ! -s "$err" ]; then
    echo "system-test: wine did not start mailmend.exe (status $status, nothing printed):" \
      "starting it once more" >&2
    status=0
    wine "$exe" "$@" </dev/null >"$out" 2>"$err" || status=$?
  fi
}

# Runs a Windows program that prints on every end (cmd's dir, the attribute tool) under
# wine, its standard output in a file: started once more when it printed nothing at all,
# as run_exe is. Sets `status`.
run_tool() {
  local out=$1
  shift
  status=0
  wine "$@" </dev/null >"$out" 2>"$out.err" || status=$?
  if [ ! -s "$out" ] && [ ! -s "$out.err" ]; then
    echo "system-test: wine did not start $1 (status $status, nothing printed):" \
      "starting it once more" >&2
    status=0
    wine "$@" </dev/null >"$out" 2>"$out.err" || status=$?
  fi
}

# The Windows name of a path of the build machine: C:\ for the prefix's drive_c, else Z:\,
# which wine maps to the root. (winepath cuts a path longer than 260 characters.)
windows_path() {
  local path=$1
  case "$path" in
    "${WINEPREFIX:-}"/drive_c/*) path="C:/${path#"$WINEPREFIX"/drive_c/}" ;;
    /*) path="Z:$path" ;;
  esac
  printf '%s' "${path//\//\\}"
}

# Every export ("-" name) in the directories given is a file that every Windows program
# sees: neither hidden nor system by its attributes (GetFileAttributesW), and listed by
# cmd's dir, which passes over hidden and system files (copy and Explorer's default view do
# too). Prints the count seen of the count there.
exports_seen() {
  local dir total=0 seen=0 name windir
  for dir in "$@"; do
    windir=$(windows_path "$dir")
    local names=() paths=()
    while IFS= read -r -d '' name; do
      names+=("${name#"$dir"/}")
      paths+=("$windir\\${name#"$dir"/}")
    done < <(find "$dir" -maxdepth 1 -type f -name '-*' -print0 | LC_ALL=C sort -z)
    [ "${#names[@]}" -gt 0 ] || continue
    run_tool "$scratch/attributes" "${MAILMEND_ATTRIBUTES:?}" "${paths[@]}"
    [ "$status" -eq 0 ] || { cat "$scratch/attributes"*; fail "the attributes of $dir could not be read"; }
    if tr -d '\r' <"$scratch/attributes" | grep -v '^[R-]-- '; then
      fail "exports in $dir are hidden or system (H, S above)"
    fi
    # Through a short name that leads to it: wine's cmd takes no path longer than 260
    # characters.
    ln -sfn "$dir" "$scratch/listed"
    run_tool "$scratch/dir" cmd /c dir /b "$(windows_path "$scratch/listed")"
    for name in "${names[@]}"; do
      total=$((total + 1))
      if tr -d '\r' <"$scratch/dir" | grep -qxF -- "$name"; then
        seen=$((seen + 1))
      fi
    done
  done
  echo "system-test: exports seen by dir: $seen of $total, none hidden or system"
  [ "$seen" -eq "$total" ] || { cat "$scratch/dir"; fail "dir lists $seen of $total exports"; }
}

# Every line of a transcript ends in CR LF; prints it with the CRs taken out.
without_crlf() {
  local file=$1
  if [ -s "$file" ] && [ "$(tail -c 2 "$file" | od -An -c | tr -d ' ')" != '\r\n' ]; then
    fail "$file does not end in CR LF"
  fi
  if tr -d '\r' <"$file" | cmp -s - <(sed 's/\r$//' "$file") &&
    [ "$(grep -c $'\r$' "$file" || true)" -eq "$(wc -l <"$file")" ]; then
    tr -d '\r' <"$file"
  else
    fail "$file has a line that does not end in CR LF"
  fi
}

# The per-file lines in a stable order (the file system's order is its own), the summary
# last.
sorted_transcript() {
  local plain
  plain=$(without_crlf "$1")
  { head -n -1 <<<"$plain" | LC_ALL=C sort; tail -n 1 <<<"$plain"; }
}

# The files of a tree with their bytes' hashes, names relative to it.
tree_listing() {
  (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}

# `count` messages named Mnnnnnn.MSG, made of the samples in turn (or of the one sample
# SAMPLE.MSG of samples/outmsg given third).
make_messages() {
  local dir=$1 count=$2 i=0
  mkdir -p "$dir"
  local samples=("$source_dir"/samples/outmsg/${3:-*}.MSG)
  while [ "$i" -lt "$count" ]; do
    cp "${samples[$((i % ${#samples[@]}))]}" "$dir/$(printf 'M%06d.MSG' "$i")"
    i=$((i + 1))
  done
}

# The tmux pane: a shell that prints SHELL-MARKER, runs the command with its standard error
# in a file, then "END status=N", and stays. Ctrl-C is the program's: the shell takes no
# notice of it.
tmux_start() {
  command -v tmux >/dev/null || { echo "system-test: tmux is not installed"; exit 77; }
  tmux_socket=mailmend-wine-$$
  local script="trap true INT; echo SHELL-MARKER; $1 2>$scratch/pane.err; echo END status=\$?; exec sleep 100000"
  tmux -L "$tmux_socket" -f /dev/null new-session -d -x 80 -y 25 \
    env LANG=C.UTF-8 sh -c "$script"
}

# Polls the pane until its text holds `wanted`; fails at a generous deadline.
tmux_wait_for() {
  local wanted=$1 deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if tmux -L "$tmux_socket" capture-pane -p | grep -qF -- "$wanted"; then
      return 0
    fi
    sleep 0.05
  done
  tmux -L "$tmux_socket" capture-pane -p
  fail "the pane never showed '$wanted'"
}

tmux_row() {
  tmux -L "$tmux_socket" capture-pane -p ${2:+-e} | sed -n "${1}p"
}
