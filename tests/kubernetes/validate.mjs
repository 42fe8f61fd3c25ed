// Checks Kubernetes manifests against the Kubernetes API's schema, as
// kubernetes-models carries it (generated from the API's OpenAPI
// definitions): each document's kind must be one of its apiVersion, and the
// object must match that kind's schema, with its types, formats, enumerations
// and required fields. Strictly, as `kubectl apply` is by default: a field
// that the schema does not name is refused too. The generated validators read
// every field that the schema names and list the keys of every map, so a key
// of an object that is neither read nor listed is one the schema lacks.
// Exit status 0 with a line for each valid document, or 1 with the faults.
//
//   node tests/kubernetes/validate.mjs MANIFEST.yaml...
import { runValidateFunc } from '@kubernetes-models/validate';
import { readFileSync } from 'node:fs';
import { parseAllDocuments } from 'yaml';

// The module of kubernetes-models that holds a kind's validator:
// "apps/v1" Deployment is IoK8sApiAppsV1Deployment, "v1" Pod
// IoK8sApiCoreV1Pod.
function schemaModule(apiVersion, kind) {
    const [group, version] = apiVersion.includes('/') ? apiVersion.split('/') : ['core', apiVersion];
    const upper = (word) => word.charAt(0).toUpperCase() + word.slice(1);
    return `kubernetes-models/_schemas/IoK8sApi${upper(group.split('.')[0])}${upper(version)}${kind}`;
}

// The value, each object and array of it behind a proxy that records which
// keys the validator reads and whether it lists them.
function watched(value, path, objects) {
    if (value === null || typeof value !== 'object') return value;
    const record = { path, value, read: new Set(), listed: false };
    objects.push(record);
    const inner = Array.isArray(value)
        ? value.map((item, index) => watched(item, `${path}/${index}`, objects))
        : Object.fromEntries(Object.entries(value).map(([key, item]) => [key, watched(item, `${path}/${key}`, objects)]));
    return new Proxy(inner, {
        get(target, key, receiver) {
            if (typeof key === 'string') record.read.add(key);
            return Reflect.get(target, key, receiver);
        },
        has(target, key) {
            if (typeof key === 'string') record.read.add(key);
            return Reflect.has(target, key);
        },
        ownKeys(target) {
            record.listed = true;
            return Reflect.ownKeys(target);
        },
    });
}

async function faults(object) {
    if (object === null || typeof object !== 'object' || Array.isArray(object)) return ['not an object'];
    const { apiVersion, kind } = object;
    if (typeof apiVersion !== 'string' || typeof kind !== 'string') return ['no apiVersion and kind'];
    let validate;
    try {
        ({ validate } = await import(schemaModule(apiVersion, kind)));
    } catch {
        return [`no kind ${kind} in ${apiVersion}`];
    }
    const objects = [];
    const found = [];
    try {
        runValidateFunc(validate, watched(object, '', objects));
    } catch {
        // (The runner has put the schema's words into each error.)
        for (const error of validate.errors) found.push(`${error.instancePath || '/'} ${error.message}`);
    }
    const unknown = [];
    for (const { path, value, read, listed } of objects) {
        if (Array.isArray(value) || listed) continue;
        for (const key of Object.keys(value)) if (!read.has(key)) unknown.push(`${path}/${key}`);
    }
    // (What lies below an unknown field goes unread as well.)
    const topmost = unknown.filter((path) => !unknown.some((above) => path.startsWith(`${above}/`)));
    return found.concat(topmost.map((path) => `${path} is not a field of the schema`));
}

let failed = false;
for (const file of process.argv.slice(2)) {
    const documents = parseAllDocuments(readFileSync(file, 'utf8'));
    for (const [index, document] of documents.entries()) {
        const parsed = document.errors.map((error) => error.message);
        const found = parsed.length > 0 ? parsed : await faults(document.toJS());
        const object = document.toJS() ?? {};
        const name = `${file}, document ${index + 1} (${object.kind}/${object.metadata?.name})`;
        if (found.length === 0) {
            console.log(`${name}: valid`);
        } else {
            failed = true;
            for (const fault of found) console.log(`${name}: ${fault}`);
        }
    }
}
process.exit(failed ? 1 : 0);
