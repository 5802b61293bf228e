// The crypto SDK operations in one include: digest, random data, record ciphers, password
// encryption, signatures, certificate information, the software engine, the TLS client
// context and error texts. Every operation is safe to call from any thread.
#pragma once

#include "qelt/cert_info.h"
#include "qelt/constants.h"
#include "qelt/digest.h"
#include "qelt/engine.h"
#include "qelt/errors.h"
#include "qelt/ossl_ptr.h"
#include "qelt/password.h"
#include "qelt/random.h"
#include "qelt/signature.h"
#include "qelt/ssl_ctx.h"
#include "qelt/symmetric.h"
