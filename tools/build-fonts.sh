#!/usr/bin/env bash
# Reproduces web/fonts/: the four Manrope subsets from the pinned npm package and
# JetBrains Mono Regular converted from Debian's fonts-jetbrains-mono, plus the
# licence texts. Needs `npm ci` and the Debian packages woff2 and fonts-jetbrains-mono.
set -euo pipefail
cd "$(dirname "$0")/.."

out=web/fonts
pkg=node_modules/@fontsource-variable/manrope
[ -d "$pkg" ] || { echo "build-fonts: run npm ci first" >&2; exit 1; }
command -v woff2_compress >/dev/null || { echo "build-fonts: install Debian woff2" >&2; exit 1; }
mono=$(dpkg -L fonts-jetbrains-mono 2>/dev/null | grep '/JetBrainsMono-Regular\.ttf$' | head -n1 || true)
[ -n "$mono" ] || { echo "build-fonts: install Debian fonts-jetbrains-mono" >&2; exit 1; }

mkdir -p "$out"
for subset in latin latin-ext cyrillic cyrillic-ext; do
  cp "$pkg/files/manrope-$subset-wght-normal.woff2" "$out/manrope-$subset.woff2"
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$mono" "$tmp/JetBrainsMono-Regular.ttf"
woff2_compress "$tmp/JetBrainsMono-Regular.ttf" >/dev/null 2>&1
cp "$tmp/JetBrainsMono-Regular.woff2" "$out/jetbrains-mono-regular.woff2"

# The package's licence file is the Manrope copyright line followed by the OFL text.
cp "$pkg/LICENSE" "$out/OFL.txt"
{
  echo "Copyright 2020 The JetBrains Mono Project Authors (https://github.com/JetBrains/JetBrainsMono)"
  tail -n +2 "$pkg/LICENSE"
} > "$out/OFL-JetBrains-Mono.txt"

manrope_version=$(node -p "require('./$pkg/package.json').version")
mono_version=$(dpkg-query -W -f='${Version}' fonts-jetbrains-mono)
woff2_version=$(dpkg-query -W -f='${Version}' woff2)
cat > "$out/README.txt" <<NOTE
Fonts of the launcher's pages. Both are carried locally inside the launcher;
no page requests a font from anywhere else.

Manrope (variable, weights 200 to 800; Cyrillic, Cyrillic Extended, Latin and
Latin Extended subsets) - SIL Open Font License 1.1, see fonts/OFL.txt.
  manrope-latin.woff2, manrope-latin-ext.woff2, manrope-cyrillic.woff2 and
  manrope-cyrillic-ext.woff2 are the files manrope-<subset>-wght-normal.woff2
  of the npm package @fontsource-variable/manrope $manrope_version (OFL-1.1),
  renamed.

JetBrains Mono Regular (used for JVM argument lists only) - SIL Open Font
License 1.1, see fonts/OFL-JetBrains-Mono.txt.
  jetbrains-mono-regular.woff2 is JetBrainsMono-Regular.ttf of the Debian
  package fonts-jetbrains-mono $mono_version, converted with
  "woff2_compress JetBrainsMono-Regular.ttf" (Debian woff2 $woff2_version).
  Debian's copyright file for that package names Apache-2.0, but the font's
  own name table (copyright and licence entries) says SIL Open Font License
  1.1, so the OFL text is carried with it.

Regenerate all of this with tools/build-fonts.sh.
NOTE
echo "build-fonts: wrote $out"
