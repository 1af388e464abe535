#!/usr/bin/env bash
# The layer check passes on the tree as it is, and fails on a source of the
# model that includes the renderer, naming the file and the header.
# usage: layers.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
folders=platform,model,probe,config,store,engine,render,desktop,board,dialogs,app,dashboard,sidebar,checker
check() { cmake -DRULES="$1" -DFOLDERS=$folders -P "$source/cmake/CheckLayers.cmake"; }
check "$build/layers.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{ echo '#pragma once'; echo '#include "model/WatchList.h"'; echo '#include "render/BoardRenderer.h"'; } >"$work/Wrong.h"
echo "model $work/Wrong.h" >"$work/rules.txt"
if out=$(check "$work/rules.txt" 2>&1); then
  echo "a model header that includes the renderer passed the layer check" >&2
  exit 1
fi
echo "$out" | tr -s ' \n' ' ' | grep -q "Wrong.h includes render/BoardRenderer.h, but its library may only use: model" ||
  { echo "unexpected message: $out" >&2; exit 1; }
if echo "$out" | grep -q "model/WatchList.h"; then echo "an allowed include was named: $out" >&2; exit 1; fi
echo "layers: the tree keeps to them, a wrong include is refused"
