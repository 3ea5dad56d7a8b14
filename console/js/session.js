// The signed-in credential. It lives in this tab's sessionStorage only: gone
// when the tab closes, never in a cookie, never sent (only signatures are).

const KEY = "quelto.apikey";
const SECRET = "quelto.secret";

export function current() {
  const apiKey = sessionStorage.getItem(KEY);
  const secret = sessionStorage.getItem(SECRET);
  return apiKey && secret ? { apiKey, secret } : null;
}

export function signIn(apiKey, secret) {
  sessionStorage.setItem(KEY, apiKey);
  sessionStorage.setItem(SECRET, secret);
}

export function signOut() {
  sessionStorage.clear();
}
