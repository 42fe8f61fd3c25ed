// Validates a CycloneDX 1.5 JSON document with CycloneDX's own library and
// its bundled schema, strictly: exit status 0 and "valid", or 1 and the
// schema's complaints.
//
//   node tests/sbom/validate.mjs SBOM.json
import * as CDX from '@cyclonedx/cyclonedx-library';
import { readFileSync } from 'node:fs';

const validator = new CDX.Validation.JsonStrictValidator('1.5');
const errors = await validator.validate(readFileSync(process.argv[2], 'utf8'));
if (errors === null) {
    console.log('valid');
} else {
    console.log(JSON.stringify(errors, null, 1));
    process.exit(1);
}
