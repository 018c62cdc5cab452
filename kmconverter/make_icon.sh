#!/bin/sh
# Draws the application's 256 x 256 RGBA window icon into icon.png beside this
# script: a red rounded tile with a white camera body, its lens and a play
# mark. Needs ImageMagick's convert. The PNG is committed; run this only to
# change the design.
set -eu
cd "$(dirname "$0")"
convert -size 256x256 xc:none \
  -fill '#E03137' -draw 'roundrectangle 8,8 247,247 44,44' \
  -fill '#B8252B' -draw 'roundrectangle 8,200 247,247 20,20' \
  -fill '#E03137' -draw 'rectangle 8,196 247,220' \
  -fill white -draw 'roundrectangle 40,82 168,178 16,16' \
  -fill white -draw 'polygon 174,116 222,94 222,166 174,144' \
  -fill '#E03137' -draw 'polygon 88,104 88,156 130,130' \
  -fill '#5B5B5B' -draw 'circle 60,100 66,100' \
  -fill white -draw 'roundrectangle 56,56 100,74 6,6' \
  -define png:color-type=6 -strip PNG32:icon.png
