#pragma once

// Certificates made at run time for the TLS tests: a root CA and the certificates it signs, and
// others that a client must refuse. Each is PEM text, made once per process.

#include <string>

namespace TestCertificates {

struct Pem {
    std::string certificate;
    std::string key;
};

struct Set {
    Pem root;             // the CA the tests trust
    Pem server;           // for localhost, 127.0.0.1 and ::1, signed by root
    Pem expired;          // as server, expired yesterday
    Pem otherHost;        // for other.example only, signed by root
    Pem selfSigned;       // for localhost, signed by itself
    Pem client;           // a client certificate signed by root
    Pem otherRoot;        // a CA nobody trusts
    Pem strangeClient;    // a client certificate signed by otherRoot
    Pem revokedServer;    // as server, revoked by rootCrl
    Pem revokedClient;    // as client, revoked by rootCrl
    std::string rootCrl;  // root's CRL, PEM: revokes revokedServer and revokedClient alone
};

const Set& certificates();

// As Set::server with an RSA key, signed by the same root; made on first use, since an RSA key
// takes a while to make.
const Pem& rsaServer();

// Writes text to a new file in the system's temporary directory; returns its path.
std::string writeTemporary(const std::string& name, const std::string& text);

}  // namespace TestCertificates
