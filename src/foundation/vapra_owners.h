// Owners of C resources for the scope of a C++ object: a block from malloc (a C string
// handed out by the C-style interfaces), a JSON document, a digest context and a plain file
// descriptor.
#ifndef VAPRA_OWNERS_H
#define VAPRA_OWNERS_H

#include <stdlib.h>
#include <unistd.h>

#include <json-c/json.h>
#include <openssl/evp.h>

#include <memory>

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using CStr = std::unique_ptr<char, FreeDeleter>;

struct JsonDeleter {
    void operator()(json_object *p) const { json_object_put(p); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

struct DigestCtxDeleter {
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
using DigestCtxPtr = std::unique_ptr<EVP_MD_CTX, DigestCtxDeleter>;

// Owner of a plain file descriptor (-1: none).
class UniqueFd
{
public:
    explicit UniqueFd(int iFd = -1) : iFd(iFd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int Get() const { return iFd; }
    bool Valid() const { return iFd >= 0; }
    void Reset(int iNew = -1)
    {
        if (iFd >= 0)
            close(iFd);
        iFd = iNew;
    }
    int Release()
    {
        int i = iFd;
        iFd = -1;
        return i;
    }

private:
    int iFd;
};

#endif
