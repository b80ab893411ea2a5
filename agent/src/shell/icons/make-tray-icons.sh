#!/bin/sh
# Draws the two tray pictures (44 x 44, 8-bit RGBA, transparent background): a printer seen from
# the front, the outline of a sheet above, the solid body with two small holes, the outline of a
# sheet below. tray-normal.png draws it in opaque black, tray-alert.png in opaque red
# (220, 38, 38). Edges are not smoothed, so every pixel is either the colour or clear.
# Run: sh agent/src/shell/icons/make-tray-icons.sh agent/src/shell/icons
set -e
out=${1:-.}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The shape as a mask: white is drawn, black is clear.
convert -size 44x44 xc:black +antialias -fill white -stroke none \
  -draw 'rectangle 12,4 31,13' -fill black -draw 'rectangle 14,6 29,13' \
  -fill white -draw 'rectangle 4,14 39,29' \
  -fill black -draw 'rectangle 30,18 32,20' -draw 'rectangle 34,18 36,20' \
  -fill white -draw 'rectangle 12,30 31,40' -fill black -draw 'rectangle 14,30 29,38' \
  -colorspace gray "$tmp/mask.png"
for pair in "normal rgb(0,0,0)" "alert rgb(220,38,38)"; do
  name=${pair%% *}
  colour=${pair#* }
  convert -size 44x44 "xc:$colour" "$tmp/mask.png" -alpha off -compose CopyOpacity -composite \
    -define png:color-type=6 -define png:bit-depth=8 -define png:exclude-chunks=date,time \
    -interlace none -strip "$out/tray-$name.png"
done
