#!/usr/bin/env bash
# Makes the sounds and the typing animation in data/ again. They are this
# project's own: synthesised here with sox, the animation's frames drawn by
# media/frames.py and encoded by ffmpeg as Motion JPEG in AVI, which the
# GStreamer plugins of the install step decode.
#
# Needs sox, ffmpeg and python3 (Debian: apt-get install sox ffmpeg python3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
data="$root/data"

for tool in sox ffmpeg python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "make-media: $tool is missing; on Debian: apt-get install sox ffmpeg python3" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# tone FILE SECONDS SYNTH...: one note with soft edges, 22.05 kHz 16-bit mono.
tone() {
  local file=$1 seconds=$2
  shift 2
  sox -q -n -r 22050 -b 16 -c 1 "$work/$file" synth "$seconds" "$@" fade q 0.004 "$seconds" "$(echo "$seconds * 0.6" | bc -l)"
}

# sound NAME PIECES...: the pieces one after another, quiet and PCM.
sound() {
  local name=$1
  shift
  local pieces=()
  for p in "$@"; do pieces+=("$work/$p"); done
  sox -q "${pieces[@]}" -r 22050 -b 16 -c 1 -e signed-integer "$data/$name" gain -n -14
}

# Message sounds: each its own shape, all under half a second.
tone g1.wav 0.11 sine 880;    tone g2.wav 0.20 sine 1318.5
sound Global.wav g1.wav g2.wav
tone s1.wav 0.32 sine 1046.5 sine 2093 remix -
sound 1.wav s1.wav
tone f1.wav 0.12 triangle 784; tone f2.wav 0.22 triangle 523.3
sound 2.wav f1.wav f2.wav
tone p1.wav 0.28 pluck 659.3
sound 3.wav p1.wav
tone b1.wav 0.07 square 660; tone gap.wav 0.05 sine 1 vol 0; tone b2.wav 0.09 square 660
sound 4.wav b1.wav gap.wav b2.wav

# Someone came or went: a quick rising arpeggio.
tone o1.wav 0.08 sine 523.3; tone o2.wav 0.08 sine 659.3; tone o3.wav 0.16 sine 784
sound Online.wav o1.wav o2.wav o3.wav

# The typing click: a few milliseconds of filtered noise.
sox -q -n -r 22050 -b 16 -c 1 "$work/click.wav" synth 0.018 whitenoise highpass 2500 fade q 0.001 0.018 0.014
sound type.wav click.wav

# Reminder sounds, short 1 to 3.
tone i1.wav 0.15 sine 587.3; tone i2.wav 0.25 sine 880
sound INTRO.WAV i1.wav i2.wav
tone j1.wav 0.40 pluck 392 pluck 587.3 remix -
sound intro1.wav j1.wav
tone k1.wav 0.10 triangle 1174.7; tone k2.wav 0.10 triangle 987.8; tone k3.wav 0.20 triangle 1174.7
sound intro2.wav k1.wav k2.wav k3.wav

python3 "$root/scripts/media/frames.py" "$work"
ffmpeg -loglevel error -y -framerate 10 -i "$work/frame%02d.ppm" -c:v mjpeg -q:v 2 -pix_fmt yuvj444p \
  "$data/ICQworking.avi"

echo "make-media: wrote the sounds and ICQworking.avi in $data"
