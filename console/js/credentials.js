// The account's API credentials: issue (the secret shown once), list,
// revoke.
import { call } from "./api.js";
import { confirmDialog, copyButton, h, notice, show } from "./dom.js";
import * as session from "./session.js";

function issuedPanel(issued) {
  return h("section", { class: "card issued", id: "issued", tabindex: "-1", "aria-labelledby": "issued-title" },
    h("h2", { id: "issued-title" }, `Issued "${issued.name}"`),
    h("p", { class: "warn" }, "Copy the secret now: it is shown this once and cannot be read again. Whoever holds it can act as this account."),
    h("dl", { class: "facts" },
      h("dt", {}, "API key"), h("dd", {}, h("code", { id: "issued-key" }, issued.apikey), " ", copyButton("Copy API key", issued.apikey)),
      h("dt", {}, "Secret"), h("dd", {}, h("code", { id: "issued-secret" }, issued.secret), " ", copyButton("Copy secret", issued.secret))),
    h("button", { type: "button", onclick: (e) => e.currentTarget.closest("section").remove() }, "I have stored it"));
}

export async function credentialsView() {
  const list = await call("GET", "/credentials");
  list.sort((a, b) => a.name.localeCompare(b.name) || a.apikey.localeCompare(b.apikey));
  const me = session.current()?.apiKey;
  const slot = h("div");
  const label = h("input", { id: "credential-name", required: true, autocomplete: "off", maxlength: 512 });
  const form = h("form", {
    class: "inline",
    onsubmit: async (e) => {
      e.preventDefault();
      try {
        const issued = await call("POST", "/credentials", { body: { name: label.value } });
        label.value = "";
        const page = await credentialsView();
        show(page);
        document.getElementById("issued-slot").replaceChildren(issuedPanel(issued));
        document.getElementById("issued").focus();
      } catch (err) {
        notice(err.message);
      }
    },
  }, h("label", { for: "credential-name" }, "Name"), label, h("button", { type: "submit", id: "issue" }, "Issue credential"));

  const rows = list.map((c) => h("tr", {},
    h("th", { scope: "row" }, c.name || h("span", { class: "hint" }, "(no name)")),
    h("td", {}, h("code", {}, c.apikey), c.apikey === me ? h("span", { class: "badge" }, "this session") : null),
    h("td", {}, h("button", {
      type: "button", class: "danger quiet",
      onclick: async () => {
        const ok = await confirmDialog({
          title: `Revoke "${c.name || c.apikey}"?`,
          message: c.apikey === me
            ? "This is the credential this console is signed in with: you will be signed out."
            : `Clients using the API key ${c.apikey} will be refused from now on.`,
          action: "Revoke", danger: true,
        });
        if (!ok) return;
        try {
          await call("DELETE", `/credentials/${c.apikey}`);
          if (c.apikey === me) {
            session.signOut();
            location.hash = "#/sign-in";
          }
          window.dispatchEvent(new HashChangeEvent("hashchange"));
        } catch (err) {
          notice(err.message);
        }
      },
    }, "Revoke"))));

  return [
    h("h1", { tabindex: "-1" }, "Credentials"),
    h("div", { id: "issued-slot", tabindex: "-1" }, slot),
    form,
    h("div", { class: "scroll" }, h("table", { class: "list", id: "credentials" },
      h("thead", {}, h("tr", {}, ["Name", "API key", ""].map((t) => h("th", { scope: "col" }, t)))),
      h("tbody", {}, rows))),
  ];
}
