// Sign-in with an API key and secret. The pair is tried with one signed
// read before it is kept, so a wrong secret or clock is named at once.
import { call } from "./api.js";
import { h, notice, clearNotice } from "./dom.js";
import * as session from "./session.js";
import { decodeBase64 } from "./signing.js";

export function signInView(done) {
  const apiKey = h("input", { id: "apikey", name: "apikey", required: true, autocomplete: "username", spellcheck: "false" });
  const secret = h("input", { id: "secret", name: "secret", type: "password", required: true, autocomplete: "current-password" });
  const submit = h("button", { type: "submit" }, "Sign in");
  const form = h("form", {
    class: "card narrow",
    onsubmit: async (e) => {
      e.preventDefault();
      clearNotice();
      const credential = { apiKey: apiKey.value.trim(), secret: secret.value.trim() };
      try {
        decodeBase64(credential.secret);
        submit.disabled = true;
        await call("GET", "/configsets", { credential });
        session.signIn(credential.apiKey, credential.secret);
        done();
      } catch (err) {
        notice(err.message);
      } finally {
        submit.disabled = false;
      }
    },
  },
  h("h1", { tabindex: "-1" }, "Sign in"),
  h("p", { class: "hint" }, "With an API key and secret, as the command-line client uses them. The secret stays in this tab and is gone when it closes; requests are signed here and the secret is never sent."),
  h("label", { for: "apikey" }, "API key"), apiKey,
  h("label", { for: "secret" }, "Secret"), secret,
  h("div", { class: "actions" }, submit));
  return form;
}
