#!/bin/bash
# Run inside sandbox.sh: checks that the sandbox gives the program what the
# end-to-end tests rely on, without the program itself.
set -euo pipefail

host="$SANDBOX_SERVICE_HOST"
failures=0
check() {
  local what="$1"; shift
  if "$@"; then printf 'ok    %s\n' "$what"; else printf 'FAIL  %s\n' "$what"; failures=$((failures + 1)); fi
}
fetch() { curl --silent --show-error --max-time 5 --cacert "$SANDBOX_CERT_FILE" "$@"; }
status_of() { fetch --output /dev/null --write-out '%{http_code}' "$@"; }
control() { fetch --request POST --header 'Content-Type: application/json' --data "$1" "https://$host/_control" >/dev/null; }
# Polls a log for a line containing a text, for up to 5 seconds.
log_has() {
  local file="$1" text="$2" deadline=$((SECONDS + 5))
  until grep -qF -- "$text" "$file"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

check "the service host resolves to the stand-in and its certificate verifies" \
  test "$(status_of "https://$host/app?app=mac&appv=1.2.1")" = 200
check "the stand-in logged the start page with its query" \
  log_has "$SANDBOX_STANDIN_LOG" '"path":"/app?app=mac&appv=1.2.1"'
check "the certificate is not trusted without the test certificate" \
  bash -c "! curl --silent --max-time 5 https://$host/app >/dev/null"
check "no other host is reachable" \
  bash -c '! curl --silent --max-time 5 https://elsewhere.example/ >/dev/null'
for path in /links /notifications /muat-turun /favicon.ico; do
  check "$path answers" test "$(status_of "https://$host$path")" = 200
done
check "the file to download is an attachment" \
  bash -c "curl --silent --max-time 5 --cacert '$SANDBOX_CERT_FILE' -D - -o /dev/null https://$host/files/laporan.pdf |
           grep -qi '^content-disposition: attachment; filename=\"laporan.pdf\"'"

control '{"reset":true}'
check "by default a signed-in user has links, one on a page of the stand-in" \
  bash -c "curl --silent --max-time 5 --cacert '$SANDBOX_CERT_FILE' https://$host/links/feed | grep -qF '\"url\":\"https://$host/pautan/'"
check "by default there are unread notifications" \
  bash -c "curl --silent --max-time 5 --cacert '$SANDBOX_CERT_FILE' 'https://$host/notifications/feed?after=0' | grep -qE '\"unread\":[1-9]'"
check "a link's page answers and reports what it sees" \
  bash -c "curl --silent --max-time 5 --cacert '$SANDBOX_CERT_FILE' https://$host/pautan/jadual | grep -qF 'report.js'"

control '{"reset":true,"links":[{"id":1,"name":"Jadual","url":"https://x.example/","color":"#112233","letter":"J","open_in":"app"}]}'
check "the links feed answers the links a test set" \
  bash -c "curl --silent --max-time 5 --cacert '$SANDBOX_CERT_FILE' https://$host/links/feed | grep -qF '\"name\":\"Jadual\"'"
control '{"signed_out":true}'
check "the links feed answers 401 when signed out" test "$(status_of "https://$host/links/feed")" = 401
control '{"reset":true,"notifications":[{"id":4,"title":"A","body":"a"},{"id":7,"title":"B","body":"b"}],"unread":2}'
check "the notification feed answers what is newer than 'after'" \
  test "$(fetch "https://$host/notifications/feed?after=4")" = '{"items":[{"body":"b","title":"B"}],"last":7,"ok":true,"unread":2}'
control '{"reset":true,"onload":"window.__probe = 1;"}'
check "the start page carries the script a test set" \
  bash -c "curl --silent --max-time 5 --cacert '$SANDBOX_CERT_FILE' https://$host/app | grep -qF 'window.__probe = 1;'"
control '{"reset":true}'

for url in "https://elsewhere.example/halaman?dari=velmora" "mailto:pertanyaan@tarnwell.example" "tel:+60312345678"; do
  check "GIO hands $url to the recorder" \
    bash -c "gio open '$url' && $(declare -f log_has); log_has '$SANDBOX_OPENED_LOG' '$url'"
done

check "the notification stand-in records a notification" \
  bash -c "gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
             --method org.freedesktop.Notifications.Notify selftest 0 '' 'Velmora · Muat turun' 'Disimpan: /x' \
             '[]' '{}' 'int32 -1' >/dev/null && $(declare -f log_has); log_has '$SANDBOX_NOTIFY_LOG' 'Velmora · Muat turun'"
check "an X display is there" bash -c 'xwininfo -root >/dev/null'
check "HOME is the sandbox's, with Downloads" test -d "$HOME/Downloads" -a "${HOME#"$SANDBOX_DIR"}" != "$HOME"

exit $((failures > 0))
