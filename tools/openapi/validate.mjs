// Checks answers recorded from the running service against docs/openapi.yaml.
//
//   node validate.mjs <openapi.yaml> <exchanges.json>
//
// exchanges.json: {"routes": ["POST /Login", "GET /imovel/buscar/:id", ...],
//                  "exchanges": [{"operation": "GET /cliente/listar" | "response": "NotFound",
//                                 "status": 200, "contentType": "...", "location": "...",
//                                 "body": "..."}, ...]}
// Fails (exit 1) when the routes the service registers differ from the document's operations,
// when an answer's status, content type or body does not fit what the document says (members,
// their kinds and their order), or when an operation's 200 answer was never checked.
import { readFileSync } from "node:fs";
import Ajv2020 from "ajv/dist/2020.js";
import YAML from "yaml";

const [docPath, exchangesPath] = process.argv.slice(2);
if (!docPath || !exchangesPath) {
  console.error("usage: node validate.mjs <openapi.yaml> <exchanges.json>");
  process.exit(2);
}
const doc = YAML.parse(readFileSync(docPath, "utf8"));
const { routes, exchanges } = JSON.parse(readFileSync(exchangesPath, "utf8"));

// The document's schemas as one JSON Schema, so that the answers' schemas can refer to them.
const SCHEMAS_ID = "api-schemas";
const toSchemaRefs = (node) =>
  JSON.parse(
    JSON.stringify(node)
      .replaceAll('"#/components/schemas/', `"${SCHEMAS_ID}#/$defs/`)
      .replaceAll('"#/$defs/', `"${SCHEMAS_ID}#/$defs/`),
  );
const defs = JSON.parse(
  JSON.stringify(doc.components.schemas).replaceAll('"#/components/schemas/', '"#/$defs/'),
);

const ajv = new Ajv2020({ strict: false, allErrors: true });
const rfc3339 =
  /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/;
ajv.addFormat("date-time", rfc3339);
for (const name of ["uint64", "int64", "double"]) ajv.addFormat(name, true);
ajv.addSchema({ $id: SCHEMAS_ID, $defs: defs });

const failures = [];
const fail = (where, text) => failures.push(`${where}: ${text}`);

// ---- Routes ----

const documented = new Set();
for (const [path, item] of Object.entries(doc.paths)) {
  for (const method of Object.keys(item)) {
    documented.add(`${method.toUpperCase()} ${path.replace(/\{(\w+)\}/g, ":$1")}`);
  }
}
for (const route of routes) {
  if (!documented.has(route)) fail(route, "the service serves it, the document does not list it");
}
for (const route of documented) {
  if (!routes.includes(route)) fail(route, "the document lists it, the service does not serve it");
}

// ---- Answers ----

const resolve = (node) => {
  if (node && node.$ref) {
    const name = node.$ref.split("/").pop();
    if (node.$ref.startsWith("#/components/responses/")) return doc.components.responses[name];
    if (node.$ref.startsWith(`${SCHEMAS_ID}#/$defs/`) || node.$ref.startsWith("#/$defs/"))
      return resolve(defs[name]);
  }
  return node;
};

// Members of an object must come in the order the schema lists its properties.
function checkOrder(schema, data, where) {
  schema = resolve(schema);
  if (!schema || data === null || typeof data !== "object") return;
  for (const part of schema.allOf ?? []) checkOrder(part, data, where);
  if (schema.oneOf) {
    const branch = schema.oneOf.find((s) => ajv.validate(toSchemaRefs(s), data));
    if (branch) checkOrder(branch, data, where);
  }
  if (Array.isArray(data)) {
    data.forEach((element, i) => checkOrder(schema.items, element, `${where}[${i}]`));
    return;
  }
  if (!schema.properties) return;
  const order = Object.keys(schema.properties);
  const keys = Object.keys(data).filter((k) => order.includes(k));
  const expected = [...keys].sort((a, b) => order.indexOf(a) - order.indexOf(b));
  if (keys.join() !== expected.join()) {
    fail(where, `members in the order ${keys.join(",")}; the document has ${expected.join(",")}`);
  }
  for (const key of keys) checkOrder(schema.properties[key], data[key], `${where}.${key}`);
}

function documentedResponse(exchange) {
  if (exchange.response) {
    return doc.components.responses[exchange.response];
  }
  const [method, route] = exchange.operation.split(" ");
  const path = route.replace(/:(\w+)/g, "{$1}");
  const operation = doc.paths[path]?.[method.toLowerCase()];
  if (!operation) return undefined;
  return resolve(operation.responses[String(exchange.status)]);
}

const checked = new Set();
for (const exchange of exchanges) {
  const where = `${exchange.operation ?? exchange.response} (${exchange.status})`;
  const response = documentedResponse(exchange);
  if (!response) {
    fail(where, `status ${exchange.status} is not documented: ${exchange.body}`);
    continue;
  }
  if (exchange.status === 200 && exchange.operation) checked.add(exchange.operation);
  if (response.headers?.Location && !exchange.location) fail(where, "no Location header");
  const mediaTypes = Object.keys(response.content ?? {});
  if (mediaTypes.length === 0) {
    if (exchange.body !== "") fail(where, `a body where none is documented: ${exchange.body}`);
    continue;
  }
  const mediaType = (exchange.contentType ?? "").split(";")[0].trim();
  const content = response.content[mediaType];
  if (!content) {
    fail(where, `content type "${exchange.contentType}"; the document has ${mediaTypes.join(", ")}`);
    continue;
  }
  let data = exchange.body;
  if (mediaType === "application/json") {
    try {
      data = JSON.parse(exchange.body);
    } catch (e) {
      fail(where, `not JSON (${e.message}): ${exchange.body}`);
      continue;
    }
  }
  const schema = toSchemaRefs(content.schema);
  if (!ajv.validate(schema, data)) {
    fail(where, `${ajv.errorsText(ajv.errors)}\n    answer: ${exchange.body}`);
    continue;
  }
  checkOrder(schema, data, where);
}

for (const route of documented) {
  if (!checked.has(route)) fail(route, "no 200 answer of this route was checked");
}

if (failures.length > 0) {
  console.error(`${failures.length} difference(s) between the service and ${docPath}:`);
  for (const f of failures) console.error(`- ${f}`);
  process.exit(1);
}
console.log(`${exchanges.length} answers of ${routes.length} routes fit ${docPath}`);
