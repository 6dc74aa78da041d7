#!/usr/bin/env bash
# Writes assets/licenses.txt, the notices `quillfen --licenses` prints, from
# the copyright files Debian ships with the libraries the program links.
# Run it again whenever a library is added or the Debian packages change.
set -euo pipefail
cd "$(dirname "$0")/.."

# component name | Debian package holding the copyright file
COMPONENTS=(
  "cpp-httplib|libcpp-httplib0.11"
  "nlohmann-json|nlohmann-json3-dev"
  "{fmt}|libfmt9"
  "spdlog|libspdlog1.10"
  "SQLite|libsqlite3-0"
  "libcurl|libcurl4"
  "OpenSSL|libssl3"
  "zlib|zlib1g"
  "ICU|libicu72"
  "pugixml|libpugixml1v5"
  "date (Howard Hinnant)|libhowardhinnant-date-dev"
  "libstatgrab|libstatgrab10"
  "QR Code generator (Project Nayuki)|libqrcodegencpp1"
  "ncurses|libncursesw6"
  "Brotli|libbrotli1"
  "Zstandard|libzstd1"
)
# Licences the copyright files above only refer to by path.
FULL_TEXTS=(
  "Apache License 2.0 (OpenSSL)|/usr/share/common-licenses/Apache-2.0"
  "GNU Library General Public License 2 (libstatgrab)|/usr/share/common-licenses/LGPL-2"
)

rule="================================================================================"
out=assets/licenses.txt
{
  echo "Third-party notices"
  echo
  echo "This program is built from the components listed below. Each section names"
  echo "the component and the Debian package it was built with, followed by that"
  echo "package's copyright and licence terms as Debian distributes them. The full"
  echo "texts of licences those terms only refer to follow at the end."
  for entry in "${COMPONENTS[@]}"; do
    name=${entry%%|*}
    pkg=${entry#*|}
    version=$(dpkg-query -W -f='${Version}' "$pkg")
    echo
    echo "$rule"
    echo "$name — Debian package $pkg $version"
    echo "$rule"
    echo
    cat "/usr/share/doc/$pkg/copyright"
  done
  for entry in "${FULL_TEXTS[@]}"; do
    name=${entry%%|*}
    file=${entry#*|}
    echo
    echo "$rule"
    echo "$name"
    echo "$rule"
    echo
    cat "$file"
  done
} >"$out"
