// The capture probe (capture-probe.cpp), built once into the temporary folder
// and again whenever its source is newer.
import { spawnSync } from "node:child_process";
import { existsSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ROOT } from "../../tests/e2e/harness";

export function captureProbe(): string {
  const source = join(ROOT, "bench/app/capture-probe.cpp");
  const probe = join(tmpdir(), "paperwick-bench-capture-probe");
  if (!existsSync(probe) || statSync(probe).mtimeMs < statSync(source).mtimeMs) {
    const r = spawnSync("c++", ["-std=c++20", "-O1", "-o", probe, source, "-lX11", "-lXtst"], { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`cannot build the capture probe: ${r.stderr}`);
  }
  return probe;
}
