// CMS check of the appended signature against the build tree's certificate.

#include "testing/modhost/internal.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace modhost {

bool verify_cms(const u8 *content, usize content_len, const u8 *sig, usize sig_len,
                const std::string &cert_path, std::string *error) {
    bool ok = false;
    BIO *cert_bio = BIO_new_file(cert_path.c_str(), "r");
    X509 *cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
    BIO *sig_bio = BIO_new_mem_buf(sig, int(sig_len));
    CMS_ContentInfo *cms = d2i_CMS_bio(sig_bio, nullptr);
    BIO *data = BIO_new_mem_buf(content, int(content_len));
    STACK_OF(X509) *certs = sk_X509_new_null();
    if (!cert) {
        *error = "cannot read certificate " + cert_path;
    } else if (!cms) {
        *error = "signature block is not CMS";
    } else {
        sk_X509_push(certs, cert);
        // Only our certificate may sign: certificates inside the block are ignored, and the one
        // given is trusted as it stands (it is self-signed, made with the build tree).
        ok = CMS_verify(cms, certs, nullptr, data, nullptr,
                        CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY) == 1;
        if (!ok) *error = "signature does not match the file";
    }
    ERR_clear_error();
    sk_X509_free(certs);
    X509_free(cert);
    BIO_free(data);
    CMS_ContentInfo_free(cms);
    BIO_free(sig_bio);
    BIO_free(cert_bio);
    return ok;
}

} // namespace modhost
