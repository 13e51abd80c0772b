#!/usr/bin/env bash
# Makes a self-signed certificate for localhost, 127.0.0.1 and ::1, valid for a day, and its
# EC P-256 key, for encrypted runs on one machine: DIR/cert.pem (also the CA a client trusts)
# and DIR/key.pem.
# Usage: scripts/localhost_certificate.sh DIR
set -euo pipefail
dir=${1:?usage: localhost_certificate.sh DIR}
mkdir -p "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
