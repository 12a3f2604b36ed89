#!/usr/bin/env python3
"""moto's server, checking each signature against the request target as it was sent.

moto reads the URL back through werkzeug, which decodes %2F and most other escapes of the
query before the signature is checked. A request signed the way S3 wants it (the query
encoded: prefix=app%2F) is then refused with SignatureDoesNotMatch, by aws as much as by
us. Here the check sees the request line as it came, as S3 itself does; everything else
(the keys of its IAM users, every other rule of the signature) is moto's own.

  moto_server.py [moto_server's arguments]
"""

import sys

from moto.core.authorization import ActionAuthenticatorMixin
from moto.server import main

_check = ActionAuthenticatorMixin._authenticate_and_authorize_action


def _check_as_sent(self, iam_request_cls, resource="*"):
    environ = getattr(getattr(self, "request", None), "environ", None) or {}
    sent = environ.get("RAW_URI")
    if not sent:
        return _check(self, iam_request_cls, resource)
    decoded, self.uri = self.uri, sent
    try:
        return _check(self, iam_request_cls, resource)
    finally:
        self.uri = decoded


ActionAuthenticatorMixin._authenticate_and_authorize_action = _check_as_sent

if __name__ == "__main__":
    main(sys.argv[1:])
