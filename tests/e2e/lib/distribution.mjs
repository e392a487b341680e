// Distribution files made by hand and the fresh user that starts one.
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { zipOf } from "./zip.mjs";

// The program's executable with an app appended as the builder writes it: a ZIP,
// its length, the marker.
export function distributionOf(base, manifest, files) {
  const payload = zipOf({ "manifest.json": JSON.stringify(manifest, null, 2), ...files });
  const length = Buffer.alloc(8);
  length.writeBigInt64LE(BigInt(payload.length));
  return Buffer.concat([base, payload, length, Buffer.from("QUORVEL_DISTRIBUTION_V1", "ascii")]);
}

// An empty folder for the distribution file, a fresh home and one data folder
// kept for every start of `body` (the harness makes a new one per start).
export async function asFreshUser(body) {
  const user = {
    folder: mkdtempSync(path.join(os.tmpdir(), "quorvel-dist-")),
    home: mkdtempSync(path.join(os.tmpdir(), "quorvel-home-")),
    appdata: mkdtempSync(path.join(os.tmpdir(), "quorvel-appdata-")),
  };
  user.env = { HOME: user.home, APPDATA: user.appdata, XDG_CONFIG_HOME: path.join(user.home, ".config") };
  try {
    await body(user);
  } finally {
    for (const dir of [user.folder, user.home, user.appdata]) rmSync(dir, { recursive: true, force: true });
  }
}
