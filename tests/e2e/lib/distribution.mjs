// A distribution as the builder writes it: the program's own executable, then
// the app and its manifest in a ZIP, the ZIP's length and the marker.
import { zipOf } from "./zip.mjs";

export function distributionOf(base, manifest, files) {
  const payload = zipOf({ "manifest.json": JSON.stringify(manifest, null, 2), ...files });
  const length = Buffer.alloc(8);
  length.writeBigInt64LE(BigInt(payload.length));
  return Buffer.concat([base, payload, length, Buffer.from("QUORVEL_DISTRIBUTION_V1", "ascii")]);
}
