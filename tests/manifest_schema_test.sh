#!/bin/sh
# Passes when every shipped Kubernetes manifest (examples/kubernetes/)
# matches the Kubernetes API's schema, strictly (tests/kubernetes/validate.mjs,
# offline: the schema comes with the package that its lock file pins); when
# the validator refuses each fault of a table put into the pod's manifest,
# saying what a cluster would; and when the shareProcessNamespace variant is
# the pod's manifest but for that field and its names.
#
#   manifest_schema_test.sh SOURCE_DIR
set -eu
source=$(cd "$1" && pwd)
checks=$source/tests/kubernetes
[ -d "$checks/node_modules" ] || { echo "the manifests' validator is missing: ./setup.sh --test"; exit 1; }
work=$(mktemp -d /tmp/okaygate-manifests-XXXXXX)
trap 'rm -rf "$work"' EXIT
pod=$source/examples/kubernetes/okaygate-pod.yaml
variant=$source/examples/kubernetes/okaygate-pod-shared-pid.yaml

node "$checks/validate.mjs" "$source"/examples/kubernetes/*.yaml

# Each fault: a sed expression that puts it into the pod's manifest|what the
# validator says of it.
faults='s/readinessProbe:/readinesProbe:/|/spec/containers/0/readinesProbe is not a field of the schema
s/^    runAsUser: 65532/    runAsUser: nobody/|/spec/securityContext/runAsUser must be integer
s/restartPolicy: Never/restartPolicy: Sometimes/|/spec/restartPolicy must be equal to one of the allowed values
s/- name: gate$/- stdin: false/|/spec/containers/0 must have required property name
s/memory: 16Mi/memory: 16 MiB/|/spec/containers/0/resources/limits/memory must match format "quantity"
s/accessModes: \["ReadWriteOnce"\]/accessModes: ReadWriteOnce/|/spec/accessModes must be array
s/^kind: Pod$/kind: Pods/|no kind Pods in v1
s/^  restartPolicy: Never/ restartPolicy: Never/|All mapping items must start at the same column'
echo "$faults" | while IFS='|' read -r fault says; do
    sed "$fault" "$pod" > "$work/faulty.yaml"
    ! cmp -s "$pod" "$work/faulty.yaml" || { echo "the fault '$fault' changes nothing in $pod"; exit 1; }
    if node "$checks/validate.mjs" "$work/faulty.yaml" > "$work/said" 2>&1; then
        cat "$work/said"
        echo "the validator takes the pod's manifest with '$fault'"
        exit 1
    fi
    grep -F -- "$says" "$work/said" || { cat "$work/said"; echo "the validator does not say \"$says\" of '$fault'"; exit 1; }
done

# The variant, its field and names taken out, is the pod's manifest.
(cd "$checks" && node --input-type=module -e '
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";
const read = (file) => parseAllDocuments(readFileSync(file, "utf8")).map((document) => document.toJS());
const variant = read(process.argv[2]);
for (const object of variant) {
    if (object.kind === "Pod") {
        if (object.spec.shareProcessNamespace !== true) throw new Error("the variant shares no PID namespace");
        delete object.spec.shareProcessNamespace;
    }
}
const named = JSON.stringify(variant).replaceAll("okaygate-shared-pid", "okaygate").replaceAll("gate-marker-shared-pid", "gate-marker");
if (named !== JSON.stringify(read(process.argv[1]))) {
    console.log("okaygate-pod-shared-pid.yaml differs from okaygate-pod.yaml in more than shareProcessNamespace and the names:");
    console.log("make the same change in both");
    process.exit(1);
}' "$pod" "$variant")
echo "every manifest matches the schema, every fault is refused, and the variant is the pod's manifest with one PID namespace"
