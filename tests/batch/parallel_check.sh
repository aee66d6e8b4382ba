#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# GNU parallel over levelride, as a user runs it, every output verified:
#   1. a sequential loop over the corpus, the reference;
#   2. parallel with --joblog, one job per file;
#   3. a fault: some jobs are stopped with SIGTERM while they write their
#      output (as --timeout, --halt or an operator's kill does); every output
#      present must then be complete and nothing else left in the folder; then
#      --resume-failed reruns exactly the failed jobs;
#   4. parallel over ssh to an sshd of this script's own on 127.0.0.1 (its own
#      host key, user key, port and configuration; stopped at the end), one
#      job per shard of the manifest;
#   5. levelride --manifest --jobs alone, stopped with SIGTERM while its
#      threads write, five times over, then run again with --skip-existing;
#   6. the same with a journal, killed (SIGKILL) three times: the resume
#      leaves no temporary file, and its journal's records equal those of a
#      clean run's journal.
# Every run ends with every output in its input's format, with the frame
# count of levelride's length rule, no stray file, and the same bytes as the
# sequential run.
#
#   bash tests/batch/parallel_check.sh [BUILD_DIR]
source "$(dirname "$0")/common.sh"
bash "$root/scripts/install-packages.sh" parallel openssh-server openssh-client
export PARALLEL_HOME=$work/parallel-home
jobs=$(nproc)
[ "$jobs" -ge 2 ] || jobs=2

corpus_and_reference
count=$(wc -l <"$work/in/names")

say "parallel with --joblog"
mkdir "$work/par"
parallel --will-cite -j "$jobs" --joblog "$work/par.log" \
  "$levelride" "$work/in/{}" "$work/par/{}" "$params" :::: "$work/in/names" >/dev/null
[ "$(awk 'NR > 1 && $7 == 0' "$work/par.log" | wc -l)" -eq "$count" ] \
  || fail "the joblog does not show $count jobs with status 0"
check_outputs "$work/in" "$work/par"
same_sums "$work/par" "$work/seq"

say "jobs stopped mid-file, then --resume-failed"
# The job runs levelride; for a file named in faults it waits until the run
# holds a file open in the output folder (it is writing the output) and
# sends it SIGTERM. The long files of the corpus are the ones stopped.
awk 'NR % 60 == 0' "$work/in/names" >"$work/faults"
cat >"$work/job.sh" <<EOF
#!/usr/bin/env bash
in=\$1 out=\$2
if ! grep -qxF "\$(basename "\$in")" "$work/faults"; then
  exec "$levelride" "\$in" "\$out" "$params"
fi
"$levelride" "\$in" "\$out" "$params" & pid=\$!
until ls -l /proc/\$pid/fd 2>/dev/null | grep -qF -- "-> \$(dirname "\$out")/"; do
  kill -0 \$pid 2>/dev/null || break
  sleep 0.002
done
kill -TERM \$pid 2>/dev/null
wait \$pid
EOF
mkdir "$work/fault"
parallel_fault() {
  parallel --will-cite -j "$jobs" --joblog "$work/fault.log" "$@" \
    bash "$work/job.sh" "$work/in/{}" "$work/fault/{}" :::: "$work/in/names" >/dev/null
}
if parallel_fault; then fail "no job failed"; fi
awk 'NR > 1 && $7 != 0 { print $NF }' "$work/fault.log" | xargs -n 1 basename | LC_ALL=C sort \
  >"$work/failed"
diff <(LC_ALL=C sort "$work/faults") "$work/failed" \
  || fail "the failed jobs are not exactly the stopped ones"
check_outputs "$work/in" "$work/fault" --partial
: >"$work/faults"
parallel_fault --resume-failed
check_outputs "$work/in" "$work/fault"
same_sums "$work/fault" "$work/seq"

say "parallel over ssh to 127.0.0.1"
ssh_dir=$work/ssh
mkdir -m 700 "$ssh_dir"
ssh-keygen -q -t ed25519 -N '' -C soundkit-test-host -f "$ssh_dir/host_key"
ssh-keygen -q -t ed25519 -N '' -C soundkit-test-user -f "$ssh_dir/user_key"
cp "$ssh_dir/user_key.pub" "$ssh_dir/authorized_keys"
port=$(free_port)
user=$(id -un)
# Key authentication only, for this user only; StrictModes off because the
# key files live in a temporary folder, not a home directory. Root may log
# in with a key (the Debian default, said here so that it holds anywhere).
cat >"$ssh_dir/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $ssh_dir/host_key
PidFile $ssh_dir/sshd.pid
AuthorizedKeysFile $ssh_dir/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers $user
UsePAM no
StrictModes no
MaxStartups 64
EOF
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$ssh_dir/host_key.pub")" >"$ssh_dir/known_hosts"
cat >"$ssh_dir/ssh_config" <<EOF
Host 127.0.0.1
  Port $port
  User $user
  IdentityFile $ssh_dir/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $ssh_dir/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 10
EOF
# sshd insists on its privilege-separation directory.
[ -d /run/sshd ] || mkdir -p -m 755 /run/sshd
/usr/sbin/sshd -t -f "$ssh_dir/sshd_config"
/usr/sbin/sshd -D -f "$ssh_dir/sshd_config" -E "$ssh_dir/sshd.log" &
sshd_pid=$!
on_exit "kill $sshd_pid 2>/dev/null; wait $sshd_pid 2>/dev/null"
ssh_cmd="ssh -F $ssh_dir/ssh_config"
ssh_answers() { $ssh_cmd 127.0.0.1 true 2>/dev/null; }
wait_for 20 ssh_answers || { cat "$ssh_dir/sshd.log" >&2; fail "sshd did not answer"; }
# One job per shard: a few processes and connections for the whole corpus.
manifest "$work/in" "$work/ssh-out" >"$work/ssh.manifest"
mkdir "$work/ssh-out"
shards=8
seq 0 $((shards - 1)) | parallel --will-cite --ssh "$ssh_cmd" -S "2/127.0.0.1" \
  --joblog "$work/ssh.log" "$levelride" --manifest "$work/ssh.manifest" --shard "{}/$shards" \
  --skip-existing --json "$params" >"$work/ssh.jsonl"
[ "$(awk 'NR > 1 && $7 == 0 && $2 == "127.0.0.1"' "$work/ssh.log" | wc -l)" -eq "$shards" ] \
  || fail "the joblog does not show $shards jobs on 127.0.0.1 with status 0"
[ "$(grep -c '"status":"ok"' "$work/ssh.jsonl")" -eq "$count" ] \
  || fail "the JSON lines do not show $count pairs done"
check_outputs "$work/in" "$work/ssh-out"
same_sums "$work/ssh-out" "$work/seq"
kill "$sshd_pid"
wait "$sshd_pid" 2>/dev/null || true

say "levelride --manifest --jobs $jobs, stopped mid-file five times, then --skip-existing"
manifest "$work/in" "$work/manifest-out" >"$work/manifest"
mkdir "$work/manifest-out"
# Stopped (SIGTERM) once one more output is complete, while its threads
# write others and start new ones (the largest files go first, so there are
# long ones running). Each stopped run goes on where the last one ended; a
# temporary file created by one thread while another takes the signal must
# not outlive the run either.
complete() { ls "$work/manifest-out" | wc -l; }
writing_at_stops=0
for round in 1 2 3 4 5; do
  before=$(complete)
  [ "$before" -lt "$count" ] || break
  "$levelride" --manifest "$work/manifest" --jobs "$jobs" --skip-existing -q "$params" & pid=$!
  until [ "$(complete)" -gt "$before" ]; do
    kill -0 "$pid" 2>/dev/null || fail "the manifest run ended before it was stopped"
    sleep 0.002
  done
  # Outputs being written are dot-files beside their names until renamed.
  writing=$(ls -A "$work/manifest-out" | grep -c '^\.' || true)
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  writing_at_stops=$((writing_at_stops + writing))
  [ "$status" -eq 143 ] || fail "stopped manifest run $round ended with status $status, not 143"
  check_outputs "$work/in" "$work/manifest-out" --partial
done
[ "$writing_at_stops" -gt 0 ] || fail "no output was being written when the runs were stopped"
"$levelride" --manifest "$work/manifest" --jobs "$jobs" --skip-existing --json "$params" \
  >"$work/manifest.jsonl"
grep -q '"status":"ok"' "$work/manifest.jsonl" || fail "the resumed run did nothing"
check_outputs "$work/in" "$work/manifest-out"
same_sums "$work/manifest-out" "$work/seq"

say "levelride --manifest --jobs $jobs --journal, killed three times, then resumed"
manifest "$work/in" "$work/clean-out" >"$work/clean.manifest"
manifest "$work/in" "$work/kill-out" >"$work/kill.manifest"
mkdir "$work/clean-out" "$work/kill-out"
"$levelride" --manifest "$work/clean.manifest" --jobs "$jobs" --journal "$work/clean.journal" \
  -q "$params"
complete() { ls "$work/kill-out" | wc -l; }
killed_writing=0
for round in 1 2 3; do
  before=$(complete)
  [ "$before" -lt "$count" ] || break
  "$levelride" --manifest "$work/kill.manifest" --jobs "$jobs" --skip-existing \
    --journal "$work/kill.journal" -q "$params" & pid=$!
  until [ "$(complete)" -gt "$before" ]; do
    kill -0 "$pid" 2>/dev/null || fail "the journalled run ended before it was killed"
    sleep 0.002
  done
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  killed_writing=$((killed_writing + $(ls -A "$work/kill-out" | grep -c '^\.' || true)))
done
[ "$killed_writing" -gt 0 ] || fail "no kill left a temporary file to clean up"
"$levelride" --manifest "$work/kill.manifest" --jobs "$jobs" --skip-existing \
  --journal "$work/kill.journal" --json "$params" >"$work/kill.jsonl"
leftovers=$(ls -A "$work/kill-out" | grep -c '^\.' || true)
[ "$leftovers" -eq 0 ] || fail "the resume left $leftovers temporary files of the killed runs"
check_outputs "$work/in" "$work/kill-out"
same_sums "$work/kill-out" "$work/seq"
# Each output's latest record, its folder's name aside, as the clean run's.
/usr/bin/python3 - "$work/clean.journal" "$work/kill.journal" "$work/clean-out" "$work/kill-out" <<'PY' \
  || fail "the resumed journal's records differ from a clean run's"
import json, sys
def records(path, folder):
    latest = {}
    for line in open(path, encoding="utf-8", errors="surrogateescape"):
        try:
            r = json.loads(line)
        except ValueError:
            continue  # the part of a line a kill cut off
        if "output" not in r:
            continue  # a summary
        name = r["output"][len(folder):]
        r["output"] = name
        latest[name] = r
    return latest
clean = records(sys.argv[1], sys.argv[3])
resumed = records(sys.argv[2], sys.argv[4])
if clean != resumed:
    for name in sorted(set(clean) | set(resumed)):
        if clean.get(name) != resumed.get(name):
            print("differs:", name, clean.get(name), resumed.get(name), file=sys.stderr)
            break
    sys.exit(1)
print(f"{len(clean)} records as a clean run's")
PY

say "GNU parallel: all checks passed"
