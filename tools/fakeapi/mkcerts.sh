#!/bin/sh
# Makes a throw-away CA and a server certificate for 127.0.0.1, ::1, localhost
# and 192.0.2.1 (a documentation address tests put in namespaces of their own)
# in OUTDIR: ca.pem, server.pem, server.key.
set -eu
out=${1:?usage: mkcerts.sh OUTDIR}
mkdir -p "$out"
cd "$out"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=throw-away test CA" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
  -subj "/CN=localhost" >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost,IP:192.0.2.1\n' >ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
  -out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1
