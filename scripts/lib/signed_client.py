"""Signed keep-alive HTTP calls to quelto-server, for the harnesses in scripts/.

Sends both signatures: the original one over time, method and body, and the
binding one over time, method, host, target, key, nonce and body hash, so a
write also claims its nonce in the store's transaction.
"""

import base64
import hashlib
import hmac
import http.client
import json
import os
import time


def time_text(now=None):
    """The signing time: UTC, whole seconds, as the verifier formats it again."""
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now if now is not None else time.time()))


def signed_headers(api_key, secret, method, host, target, body):
    key = base64.b64decode(secret)
    when = time_text()
    nonce = base64.b64encode(os.urandom(16)).decode()
    original = hmac.new(key, when.encode() + b"." + method.encode() + b"." + body, hashlib.sha512)
    binding_text = "\n".join(["QUELTO-BINDING-1", when, method, host, target, api_key, nonce,
                              hashlib.sha256(body).hexdigest()])
    binding = hmac.new(key, binding_text.encode(), hashlib.sha512)
    return {
        "Host": host,
        "X-Quelto-Key": api_key,
        "X-Quelto-Time": when,
        "X-Quelto-Signature": base64.b64encode(original.digest()).decode(),
        "X-Quelto-Nonce": nonce,
        "X-Quelto-Signature-2": base64.b64encode(binding.digest()).decode(),
    }


class Answer:
    def __init__(self, status, body):
        self.status = status
        self.body = body

    def json(self):
        return json.loads(self.body)


class SignedConnection:
    """One keep-alive connection; reconnects on the next call after a failure.

    call() raises OSError or http.client.HTTPException when the exchange
    fails; the caller then cannot know whether the server acted on it.
    """

    def __init__(self, port, credential, timeout=10.0):
        self.host = "127.0.0.1:%d" % port
        self.port = port
        self.credential = credential
        self.timeout = timeout
        self.conn = None

    def call(self, method, target, body=b""):
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        headers = signed_headers(self.credential["apikey"], self.credential["secret"], method,
                                 self.host, target, body)
        if body:
            headers["Content-Type"] = "application/json"
        try:
            self.conn.request(method, target, body=body if body else None, headers=headers)
            response = self.conn.getresponse()
            data = response.read()
        except BaseException:
            self.close()
            raise
        if response.will_close:
            self.close()
        return Answer(response.status, data)

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def healthy(port, timeout=1.0):
    """Whether GET /healthz answers 200 on the loopback port."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", "/healthz")
        return conn.getresponse().status == 200
    except (OSError, http.client.HTTPException):
        return False
    finally:
        conn.close()
