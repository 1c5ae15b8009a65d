#!/usr/bin/env bash
# What a sysop would write instead of mailmend: a loop over the import directory with head,
# grep and sed per file. Messages to Internet addresses get "To: INTERNET: address" and
# are moved to the output directory as "-NAME"; marked ones are moved as they are.
#   shell_loop.sh IMPORT_DIR OUTPUT_DIR
set -u
in=$1
out=$2
for f in "$in"/*; do
  name=${f##*/}
  [[ $name == -* ]] && continue
  [ -f "$f" ] || continue
  line=$(head -3 "$f" | grep -i -m1 '^TO:.*@.*[.!]') || continue
  if echo "$line" | grep -qiE 'IN:|INTERNET:|USENET:'; then
    mv "$f" "$out/-$name"
  else
    sed -i -E '1,3{/^[Tt][Oo]:/s/^[^@]*[ 	]([^ 	@]*@)/To: INTERNET: \1/}' "$f" &&
      mv "$f" "$out/-$name"
  fi
done
