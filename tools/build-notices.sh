#!/usr/bin/env bash
# Writes web/THIRD_PARTY_NOTICES.txt from the pinned icon package's licence file.
set -euo pipefail
cd "$(dirname "$0")/.."

pkg=node_modules/lucide-static
[ -f "$pkg/LICENSE" ] || { echo "build-notices: run npm ci first" >&2; exit 1; }
version=$(node -p "require('./$pkg/package.json').version")
{
  echo "Third-party notices of the launcher's pages"
  echo
  echo "Icons: the inline SVG icons of the pages are path data of the Lucide icon set"
  echo "(npm package lucide-static $version), under the ISC licence below. The Lucide"
  echo "icons that derive from the Feather set are listed after it, under the MIT"
  echo "licence that follows the list."
  echo
  echo "================================================================================"
  echo
  cat "$pkg/LICENSE"
  echo
  echo "================================================================================"
  echo
  echo "Fonts: Manrope is licensed under the SIL Open Font License 1.1; see"
  echo "fonts/OFL.txt (and fonts/OFL-JetBrains-Mono.txt for JetBrains Mono)."
} > web/THIRD_PARTY_NOTICES.txt
echo "build-notices: wrote web/THIRD_PARTY_NOTICES.txt"
