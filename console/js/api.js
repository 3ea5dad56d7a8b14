// Calls to the service from this origin, each signed in the browser. A
// failure becomes an ApiError carrying the service's own status text, as
// the command-line client prints it.
import * as session from "./session.js";
import { signedHeaders } from "./signing.js";

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// "Invalid time" names how far this computer's clock is from the service's,
// measured from the answer's Date header (whole seconds).
export function skewMessage(dateHeader, now = Date.now()) {
  const served = Date.parse(dateHeader || "");
  if (Number.isNaN(served)) return "Invalid time: check this computer's clock";
  const seconds = Math.round((now - served) / 1000);
  if (Math.abs(seconds) < 2) {
    return "Invalid time: the clocks agree within a second now; try again";
  }
  const way = seconds > 0 ? "ahead of" : "behind";
  return `Invalid time: this computer's clock is ${Math.abs(seconds)} s ${way} the service's ` +
    "(measured from its Date header); correct the clock and try again";
}

async function errorOf(response) {
  let text = "";
  try {
    const body = await response.json();
    text = body?.errors?.[0]?.status || "";
  } catch {
    // Not the service's JSON (a proxy's page): the status line says enough.
  }
  if (text === "Invalid time") return new ApiError(response.status, skewMessage(response.headers.get("Date")));
  if (!text) text = `HTTP ${response.status} ${response.statusText}`.trim();
  return new ApiError(response.status, text);
}

// method, path (with query), body (object → JSON, string as is); extra
// headers such as If-Match. Resolves to the parsed JSON answer.
export async function call(method, path, { body, headers = {}, credential } = {}) {
  const who = credential || session.current();
  if (!who) throw new ApiError(401, "Not signed in");
  let text = "";
  if (typeof body === "string") text = body;
  else if (body !== undefined) text = JSON.stringify(body);
  const signed = await signedHeaders({
    method, host: location.host, target: path, body: text,
    apiKey: who.apiKey, secret: who.secret, now: new Date(),
  });
  let response;
  try {
    response = await fetch(path, {
      method,
      headers: { ...signed, ...headers },
      body: method === "GET" ? undefined : text,
      credentials: "omit",
      cache: "no-store",
    });
  } catch (e) {
    throw new ApiError(0, `Cannot reach the service: ${e.message}`);
  }
  if (!response.ok) throw await errorOf(response);
  const answer = await response.text();
  return answer ? JSON.parse(answer) : null;
}

export const setPath = (name) => `/configsets/${encodeURIComponent(name)}`;

// The service's reading of a set's content, nothing stored: an environment
// file's text (read as `quelto import` reads it) or a key/value map. Gives
// {key_values, keys (in YAML order), yaml, hash}.
export function preview(source) {
  if (typeof source === "string") {
    return call("POST", "/preview", { body: source, headers: { "Content-Type": "text/plain; charset=utf-8" } });
  }
  return call("POST", "/preview", { body: { key_values: source }, headers: { "Content-Type": "application/json" } });
}

// API key → label of the caller's credentials, for naming who changed what.
export async function credentialNames() {
  try {
    const list = await call("GET", "/credentials");
    return new Map(list.map((c) => [c.apikey, c.name]));
  } catch {
    return new Map();
  }
}

export function actorName(names, actor) {
  const name = names.get(actor);
  return name ? `${name} (${actor.slice(0, 8)}…)` : actor;
}
