#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# A Slurm job array over levelride on a one-node cluster of this script's
# own: munged, slurmctld and slurmd on 127.0.0.1, every file, socket, port
# and state of theirs in a temporary folder, stopped at the end.
#   1. a sequential loop over the corpus, the reference;
#   2. sbatch --array of chunked tasks, each task one shard of the manifest;
#      while it runs, the task holding the long files is cancelled in the
#      middle of one (scancel: SIGTERM to its processes); every output present
#      must then be complete and nothing else left in the folder;
#   3. that task is submitted again alone and skips what is done;
# then every output is in its input's format, with the frame count of
# levelride's length rule, no stray file, the same bytes as the sequential run.
#
#   bash tests/batch/slurm_check.sh [BUILD_DIR]
source "$(dirname "$0")/common.sh"
bash "$root/scripts/install-packages.sh" slurm-wlm munge
shards=6
# The corpus's long files are every 60th; 6 shards put them all in shard 5.
long_shard=5

corpus_and_reference
manifest "$work/in" "$work/out" >"$work/manifest"

say "munge and slurm on 127.0.0.1"
cluster=$work/cluster
mkdir -p "$cluster"/{key,munge,state,spool,log}
# munged wants its key private and its socket's folders open to all.
chmod 700 "$cluster/key"
chmod 755 "$cluster" "$cluster/munge"
mungekey --create --keyfile="$cluster/key/munge.key"
munge_socket=$cluster/munge/munge.socket
munged --key-file="$cluster/key/munge.key" --socket="$munge_socket" \
  --pid-file="$cluster/munge/munged.pid" --seed-file="$cluster/key/munged.seed" \
  --log-file="$cluster/log/munged.log"
on_exit "munged -s --socket='$munge_socket' >/dev/null 2>&1"
munge -s soundkit -S "$munge_socket" | unmunge -S "$munge_socket" >/dev/null \
  || fail "munge does not work"

host=$(hostname -s)
ctld_port=$(free_port)
slurmd_port=$(free_port)
while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port=$(free_port); done
export SLURM_CONF=$cluster/slurm.conf
# One node, this machine, under its own name but reached at 127.0.0.1;
# everything runs as the calling user (root in CI); no cgroups, no
# accounting, so nothing outside the folder is needed.
cat >"$SLURM_CONF" <<EOF
ClusterName=soundkit-check
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$(id -un)
SlurmdUser=$(id -un)
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$munge_socket
StateSaveLocation=$cluster/state
SlurmdSpoolDir=$cluster/spool
SlurmctldPidFile=$cluster/slurmctld.pid
SlurmdPidFile=$cluster/slurmd.pid
SlurmctldLogFile=$cluster/log/slurmctld.log
SlurmdLogFile=$cluster/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
KillWait=5
MinJobAge=600
SlurmdParameters=config_overrides
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=check Nodes=$host Default=YES MaxTime=30 State=UP
EOF
stop_slurm() {
  scontrol shutdown >/dev/null 2>&1 || true
  local daemon pid
  for daemon in slurmctld slurmd; do
    pid=$(cat "$cluster/$daemon.pid" 2>/dev/null) || continue
    wait_for 20 eval "! kill -0 $pid 2>/dev/null" || kill -KILL "$pid" 2>/dev/null || true
  done
}
on_exit stop_slurm
slurmctld -f "$SLURM_CONF" -i
slurmd -f "$SLURM_CONF"
node_idle() { sinfo -h -N -o %t 2>/dev/null | grep -qx idle; }
wait_for 60 node_idle || { tail -n 20 "$cluster"/log/*.log >&2; fail "the node did not come up"; }

# The array's script, as a user writes it: one shard of the manifest per
# task. The shard count is the script's own, not SLURM_ARRAY_TASK_COUNT, so
# that one task submitted again (--array=5) still takes its own lines.
cat >"$work/levelride.sbatch" <<EOF
#!/usr/bin/env bash
#SBATCH --job-name=levelride
#SBATCH --array=0-$((shards - 1))
#SBATCH --cpus-per-task=1
#SBATCH --output=$cluster/log/task-%A_%a.jsonl
shards=$shards
exec "$levelride" --manifest "$work/manifest" --shard "\$SLURM_ARRAY_TASK_ID/\$shards" \\
  --jobs "\${SLURM_CPUS_PER_TASK:-1}" --skip-existing --json "$params"
EOF

say "sbatch --array, one task cancelled mid-file"
mkdir "$work/out"
job=$(sbatch --parsable "$work/levelride.sbatch")
job=${job%%;*}
# Mid-file: a process holds a long input open while it writes into out/.
long_inputs=$(awk 'NR % 60 == 0 { print }' "$work/in/names")
long_patterns=()
for name in $long_inputs; do long_patterns+=(-o -lname "$work/in/$name"); done
writing_long_file() {
  local fd_dir
  for fd_dir in $(find /proc/[0-9]*/fd -maxdepth 1 \( -false "${long_patterns[@]}" \) \
                    -printf '%h\n' 2>/dev/null); do
    find "$fd_dir" -maxdepth 1 -lname "$work/out/*" 2>/dev/null | grep -q . && return 0
  done
  return 1
}
deadline=$((SECONDS + 120))
until writing_long_file; do
  [ "$SECONDS" -lt "$deadline" ] || fail "no task was seen writing a long file"
  sleep 0.01
done
scancel "${job}_$long_shard"
job_done() { [ -z "$(squeue -h -j "$job" 2>/dev/null)" ]; }
wait_for 120 job_done || fail "the array did not finish"
state_of() { scontrol -o show job "${job}_$1" | grep -o 'JobState=[A-Z_]*' | head -n 1; }
for ((task = 0; task < shards; task++)); do
  want=JobState=COMPLETED
  [ "$task" -ne "$long_shard" ] || want=JobState=CANCELLED
  [ "$(state_of "$task")" = "$want" ] || fail "task $task: $(state_of "$task"), expected $want"
done
check_outputs "$work/in" "$work/out" --partial

say "the cancelled task submitted again"
again=$(timeout 300 sbatch --parsable --wait --array="$long_shard" "$work/levelride.sbatch") \
  || fail "the resubmitted task failed"
# What the task had finished before it was cancelled is skipped, the rest done.
results=$cluster/log/task-${again%%;*}_$long_shard.jsonl
statuses=$(grep -o '"status":"[a-z-]*"' "$results" | sort | uniq -c)
grep -q '"skipped"' <<<"$statuses" && grep -q '"ok"' <<<"$statuses" \
  && [ "$(wc -l <<<"$statuses")" -eq 2 ] || fail "the resubmitted task: $statuses"
check_outputs "$work/in" "$work/out"
same_sums "$work/out" "$work/seq"

stop_slurm
say "Slurm: all checks passed"
