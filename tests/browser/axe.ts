// axe-core in a page of the browser tests: the findings of one run, each as a
// line that says what is wrong where, so a failing test names its fault.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import type { AxeResults, ImpactValue, NodeResult, Result } from "axe-core";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

export interface AxeRun {
  violations: Result[];
  incomplete: Result[];
}

/** Runs axe-core on the whole page as it stands. */
export async function runAxe(page: Page): Promise<AxeRun> {
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  const results = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(ctx: Document, opts: object): Promise<AxeResults> } }).axe;
    return axe.run(document, { resultTypes: ["violations", "incomplete"] });
  });
  return { violations: results.violations, incomplete: results.incomplete };
}

/** One line per element: rule, impact, element, and for contrast the colours and ratio. */
export function describeFindings(results: readonly Result[]): string[] {
  const out: string[] = [];
  for (const r of results) {
    for (const node of r.nodes) out.push(`${r.id} (${r.impact ?? "?"}): ${node.target.join(" ")}${detail(node)}`);
  }
  return out;
}

function detail(node: NodeResult): string {
  const data = [...node.any, ...node.all, ...node.none].map((c) => c.data as Record<string, unknown> | null)[0];
  if (data && typeof data === "object" && "contrastRatio" in data) {
    return ` ${String(data.fgColor)} on ${String(data.bgColor)}: ${String(data.contrastRatio)}:1 (needs ${String(data.expectedContrastRatio)})`;
  }
  return node.failureSummary ? ` — ${node.failureSummary.replace(/\s+/g, " ")}` : "";
}

const GRAVE: readonly ImpactValue[] = ["serious", "critical"];

/** The findings of serious or critical impact, one line each. */
export async function graveFindings(page: Page): Promise<string[]> {
  const { violations } = await runAxe(page);
  return describeFindings(violations.filter((r) => GRAVE.includes(r.impact ?? null)));
}
