#!/usr/bin/env bash
# Includes run one way: common/ includes no program, no program includes
# another's folder, and inside common/ a layer includes only its own files and
# those of lower layers. Prints every include that runs the wrong way.
set -euo pipefail
source_dir=$1

# The layers of common/, lowest first: a layer may include the layers of
# lower ranks, never one of its own rank or above. "base" is the files right
# in common/; a nested folder named here (audio/pulse) is a layer of its own.
# common/CMakeLists.txt links its libraries in the same order.
layer_ranks='
0 platform
1 base text protocol identity mdns net
2 audio
3 audio/pulse console reporter
'
programs='sender receiver hub'

declare -A rank_of
while read -r rank names; do
  [ -n "$rank" ] || continue
  for name in $names; do rank_of[$name]=$rank; done
done <<<"$layer_ranks"

# The layer of a path below common/: the longest folder of the table that
# holds it, "base" for a file right in common/, "" for a folder not in the table.
layer_of() {
  local rel=${1#common/} best="" name
  case $rel in */*) ;; *) echo base; return ;; esac
  for name in "${!rank_of[@]}"; do
    case $rel in "$name"/*) [ ${#name} -gt ${#best} ] && best=$name ;; esac
  done
  echo "$best"
}

failures=0
fail() {
  echo "$1"
  failures=$((failures + 1))
}

cd "$source_dir"

# Every folder of common/ with code in it belongs to a layer, so that a new
# one cannot slip past the order.
while read -r dir; do
  [ -n "$(layer_of "$dir/x")" ] || fail "$dir/: a folder of common/ in no layer of the table"
done < <(find common -mindepth 1 -type d | sort)

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)"'
while IFS=: read -r file line text; do
  [[ $text =~ $include_re ]] || continue
  target=${BASH_REMATCH[1]}
  from_top=${file%%/*}
  to_top=${target%%/*}
  where="$file:$line: includes $target"
  # A path from the file's own folder ("x.hpp", "../console/x.hpp") would slip
  # past the order: every include names its path from the project root, into
  # common/ or a program.
  case " common $programs " in *" $to_top "*) ;; *)
    fail "$where: not a path from the project root into common/ or a program"
    continue ;;
  esac
  if [ "$from_top" = common ]; then
    case " $programs " in *" $to_top "*)
      fail "$where: common/ includes no program"
      continue ;;
    esac
    from_layer=$(layer_of "$file")
    to_layer=$(layer_of "$target")
    # A folder in no layer was named once above.
    [ -n "$from_layer" ] || continue
    [ -n "$to_layer" ] || { fail "$where: a folder of common/ in no layer of the table"; continue; }
    [ "$from_layer" = "$to_layer" ] && continue
    if [ "${rank_of[$to_layer]}" -ge "${rank_of[$from_layer]}" ]; then
      fail "$where: $from_layer (rank ${rank_of[$from_layer]}) may include only lower layers, not $to_layer (rank ${rank_of[$to_layer]})"
    fi
  elif [ "$to_top" != "$from_top" ]; then
    case " $programs " in *" $to_top "*) fail "$where: $from_top/ includes no other program" ;; esac
  fi
done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.in' \
  "$include_re" common $programs)

if [ "$failures" -gt 0 ]; then
  echo "$failures fault(s) in the order of includes"
  exit 1
fi
echo ok
