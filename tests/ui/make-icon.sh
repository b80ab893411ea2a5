#!/bin/sh
# Draws the page icon ui/icon.png (128 x 128, 8-bit RGBA, not interlaced): a phone sending a
# page to a printer on a rounded tile, in white, greys and black. Run: sh tests/ui/make-icon.sh ui/icon.png
set -e
out=${1:-icon.png}
tmp=$(mktemp -d)
# The tile: white to light grey, corners outside it transparent.
convert -size 120x120 gradient:'#ffffff-#d9dbe1' -alpha set \
  \( -size 120x120 xc:none -fill white -draw 'roundrectangle 0,0 119,119 26,26' \) \
  -compose DstIn -composite -compose Over -background none -gravity center -extent 128x128 "$tmp/tile.png"
# The picture, drawn once for its soft shadow and once on top.
convert -size 128x128 xc:none \
  -stroke '#9a9ca3' -strokewidth 1 -fill white \
  -draw 'path "M 32,36 C 36,8 90,6 96,50 L 80,50 C 76,22 46,20 44,36 Z"' \
  -stroke none -fill '#1b1c20' -draw 'roundrectangle 14,34 48,100 7,7' \
  -fill '#f4f5f7' -draw 'roundrectangle 18,41 44,92 3,3' \
  -fill white -stroke '#b9bbc2' -strokewidth 1 -draw 'rectangle 22,47 40,80' \
  -stroke none -fill '#8e9098' \
  -draw 'rectangle 25,52 37,53' -draw 'rectangle 25,57 37,58' \
  -draw 'rectangle 25,62 35,63' -draw 'rectangle 25,67 37,68' -draw 'rectangle 25,72 33,73' \
  -fill '#3a3b40' -draw 'roundrectangle 27,95 35,97 1,1' \
  -fill '#fbfbfc' -stroke '#8e9098' -strokewidth 1.5 \
  -draw 'roundrectangle 62,52 118,90 8,8' \
  -fill '#e4e5e9' -draw 'roundrectangle 72,46 108,56 3,3' \
  -fill '#cfd1d6' -stroke none -draw 'rectangle 72,80 108,84' \
  -fill '#5d5f66' -draw 'circle 109,62 111,62' \
  -fill white -stroke '#a7a9b0' -strokewidth 1 -draw 'rectangle 76,82 104,114' \
  -stroke none -fill '#8e9098' \
  -draw 'rectangle 80,90 100,91' -draw 'rectangle 80,95 100,96' \
  -draw 'rectangle 80,100 96,101' -draw 'rectangle 80,105 99,106' \
  "$tmp/art.png"
convert "$tmp/art.png" -alpha extract -blur 0x3 -background '#000000' -alpha shape \
  -channel A -evaluate multiply 0.35 +channel "$tmp/shadow.png"
convert "$tmp/tile.png" \( "$tmp/shadow.png" -geometry +1+3 \) -composite \
  "$tmp/art.png" -composite \
  -define png:color-type=6 -define png:bit-depth=8 -interlace none -strip "$out"
rm -rf "$tmp"
