// The request signatures, byte for byte as the command-line client makes
// them: X-Quelto-Signature is HMAC-SHA-512 over "<time>.<method>.<body>",
// X-Quelto-Signature-2 over the eight-line binding text
// (docs/request-binding.md), both keyed with the base64-decoded API secret.

const utf8 = new TextEncoder();

export function encodeBase64(bytes) {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

// Standard base64 with padding, as the service decodes it; anything else
// throws, so a mistyped secret is named at sign-in instead of failing later.
export function decodeBase64(text) {
  if (!/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(text)) {
    throw new Error("The secret is not base64 text");
  }
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

// The service reads only whole seconds into the first signature: a fraction
// in the header would be signed but dropped when checked.
export function timeText(date) {
  return date.toISOString().replace(/\.\d+Z$/, "Z");
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

async function hmacSha512(secret, message) {
  const key = await crypto.subtle.importKey(
    "raw", decodeBase64(secret), { name: "HMAC", hash: "SHA-512" }, false, ["sign"]);
  return new Uint8Array(await crypto.subtle.sign("HMAC", key, message));
}

async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

// X-Quelto-Signature for a body given as text (sent as UTF-8).
export async function signRequest(time, method, body, secret) {
  const mac = await hmacSha512(secret, concat(utf8.encode(`${time}.${method}.`), utf8.encode(body)));
  return encodeBase64(mac);
}

export async function bindingText({ time, method, host, target, apiKey, nonce, body }) {
  const fields = [time, method, host, target, apiKey, nonce];
  if (fields.some((f) => /[\r\n]/.test(f))) throw new Error("A request field holds a line break");
  return ["QUELTO-BINDING-1", ...fields, await sha256Hex(utf8.encode(body))].join("\n");
}

export async function signBinding(request, secret) {
  return encodeBase64(await hmacSha512(secret, utf8.encode(await bindingText(request))));
}

export function newNonce() {
  return encodeBase64(crypto.getRandomValues(new Uint8Array(16)));
}

// Every header of a signed, bound request.
export async function signedHeaders({ method, host, target, body, apiKey, secret, now, nonce }) {
  const time = timeText(now);
  nonce = nonce || newNonce();
  return {
    "X-Quelto-Key": apiKey,
    "X-Quelto-Time": time,
    "X-Quelto-Signature": await signRequest(time, method, body, secret),
    "X-Quelto-Nonce": nonce,
    "X-Quelto-Signature-2": await signBinding(
      { time, method, host, target, apiKey, nonce, body }, secret),
  };
}
