// Builds the API reference page: the pinned CLI's build-docs renders the document into
// reference-page.hbs, then the viewer's script, which that CLI links from a CDN, is put inside
// the page from the viewer package it used, so that the page fetches nothing.
//
//   node build-page.mjs <openapi.yaml> <page.html>
import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const [document, output] = process.argv.slice(2);
if (!document || !output) {
  console.error("usage: node build-page.mjs <openapi.yaml> <page.html>");
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const cli = join(here, "node_modules/@redocly/cli/bin/cli.js");
const built = spawnSync(
  process.execPath,
  [cli, "build-docs", document, "--config", join(here, "redocly.yaml"),
   "--template", join(here, "reference-page.hbs"), "--output", output],
  { stdio: "inherit", env: { ...process.env, REDOCLY_SUPPRESS_NOTIFICATIONS: "true",
                             REDOCLY_TELEMETRY: "off" } },
);
if (built.status !== 0) process.exit(built.status ?? 1);

const viewer = dirname(createRequire(cli).resolve("redoc/package.json"));
const script = readFileSync(join(viewer, "bundles/redoc.standalone.js"), "utf8");
const page = readFileSync(output, "utf8");
const link = /<script src="https:\/\/[^"]*\/redoc\.standalone\.js"><\/script>/g;
const links = page.match(link) ?? [];
if (links.length !== 1) {
  console.error(`${output}: expected one link to the viewer's script, found ${links.length}`);
  process.exit(1);
}
// A function as the replacement, so that "$" in the script is taken as it is.
writeFileSync(output, page.replace(link, () =>
  `<script>${script.replaceAll("</script", "<\\/script")}</script>`));
