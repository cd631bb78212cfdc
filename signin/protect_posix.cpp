// Credential protection on POSIX systems. It keeps the promises of the Windows
// data-protection calls: only this user on this machine can read a protected blob
// back, and any alteration is detected.
//
// Key: HKDF-SHA256 over a 32-byte random per-user secret (a 0600 file in a 0700
// folder under the home directory of the current uid, found with getpwuid and
// never from the environment), with /etc/machine-id and the uid as context.
// Blob: MAGIC | 12-byte nonce | AES-256-GCM ciphertext | 16-byte tag, the magic
// authenticated as additional data. Every failure is a StorageFailure.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "signin/signin.hpp"

namespace quiltarium {

namespace {

constexpr std::string_view MAGIC = "QSB\x01";
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
constexpr std::size_t SECRET_BYTES = 32;
constexpr std::size_t KEY_BYTES = 32;
constexpr const char* SECRET_NAME = "session-key";
constexpr std::string_view KEY_SALT = "quiltarium session key v1";

[[noreturn]] void fail(int code) {
    throw StorageFailure(code ? code : EIO);
}

// Key material is wiped when it goes out of scope.
struct Secret {
    std::vector<unsigned char> bytes;
    explicit Secret(std::size_t size) : bytes(size) {}
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::filesystem::path default_key_folder() {
    // The home directory of the real uid from the password database: the
    // environment (HOME) is never consulted.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/')
        fail(error ? error : ENOENT);
    return std::filesystem::path(found->pw_dir) / ".quiltarium-keys";
}

// The key folder exists and is a real directory of this user. Returns false when
// others could read it (the secret inside counts as exposed; the folder is made
// private again so that a new secret can be kept there).
bool ensure_folder(const std::filesystem::path& folder, bool create) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT || !create)
            fail(errno);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            fail(errno);
        if (::lstat(folder.c_str(), &info) != 0)
            fail(errno);
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        fail(EPERM);
    if ((info.st_mode & 0777) == 0700)
        return true;
    if (::chmod(folder.c_str(), 0700) != 0)
        fail(errno);
    return (info.st_mode & 077) == 0;
}

// Removes an exposed secret; what it protected can no longer be read, and the user
// signs in again.
void forget_secret(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        fail(errno);
}

bool read_secret(const std::filesystem::path& file, Secret& secret) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        fail(errno);
    }
    struct stat info {};
    int error = 0;
    if (::fstat(fd, &info) != 0)
        error = errno;
    else if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid() ||
             info.st_size != static_cast<off_t>(SECRET_BYTES))
        error = EINVAL;
    else if ((info.st_mode & 077) != 0) {
        // Readable by others: the secret may be known, so it is never used again.
        ::close(fd);
        forget_secret(file);
        return false;
    }
    std::size_t got = 0;
    while (!error && got < SECRET_BYTES) {
        const ssize_t n = ::read(fd, secret.bytes.data() + got, SECRET_BYTES - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            error = n < 0 ? errno : EINVAL;
        else
            got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (error)
        fail(error);
    return true;
}

// Makes the secret without ever exposing a partial file: written to a private
// temporary name, then linked to its final name, which fails if another process
// made one first (its secret wins).
void create_secret(const std::filesystem::path& folder, const std::filesystem::path& file) {
    Secret fresh(SECRET_BYTES);
    const std::vector<std::uint8_t> random = random_bytes(SECRET_BYTES);
    std::memcpy(fresh.bytes.data(), random.data(), SECRET_BYTES);
    const std::filesystem::path temporary =
        folder / (std::string(SECRET_NAME) + ".new-" + hex_lower(random_bytes(8)));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0)
        fail(errno);
    int error = 0;
    std::size_t put = 0;
    while (!error && put < SECRET_BYTES) {
        const ssize_t n = ::write(fd, fresh.bytes.data() + put, SECRET_BYTES - put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            error = n < 0 ? errno : EIO;
        else
            put += static_cast<std::size_t>(n);
    }
    if (!error && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && !error)
        error = errno;
    if (!error && ::link(temporary.c_str(), file.c_str()) != 0 && errno != EEXIST)
        error = errno;
    ::unlink(temporary.c_str());
    if (error)
        fail(error);
}

// The machine's identity from the first of the files that has one; empty when
// none has (the key is then bound to the user alone).
std::string machine_id(const std::vector<std::filesystem::path>& paths) {
    for (const std::filesystem::path& path : paths) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            continue;
        std::string id;
        std::getline(in, id);
        while (!id.empty() && (id.back() == '\r' || id.back() == ' ' || id.back() == '\t'))
            id.pop_back();
        if (!id.empty())
            return id;
    }
    return {};
}

void derive_key(const Secret& secret, const std::string& context, Secret& key) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (!ctx)
        fail(ENOSYS);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<unsigned char*>(secret.bytes.data()),
                                          secret.bytes.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<char*>(KEY_SALT.data()), KEY_SALT.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                          const_cast<char*>(context.data()), context.size()),
        OSSL_PARAM_construct_end(),
    };
    const int ok = EVP_KDF_derive(ctx, key.bytes.data(), key.bytes.size(), params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1)
        fail(EIO);
}

// The key of this user on this machine; makes the secret when `create` allows.
void user_key(const SigninSeams& seams, bool create, Secret& key) {
    const std::filesystem::path folder =
        seams.key_folder.empty() ? default_key_folder() : seams.key_folder;
    const bool private_folder = ensure_folder(folder, create);
    const std::filesystem::path file = folder / SECRET_NAME;
    if (!private_folder)
        forget_secret(file);
    Secret secret(SECRET_BYTES);
    if (!read_secret(file, secret)) {
        if (!create)
            fail(ENOENT);
        create_secret(folder, file);
        if (!read_secret(file, secret))
            fail(ENOENT);
    }
    const std::string id = machine_id({seams.machine_id_path, seams.fallback_machine_id_path});
    const std::string context = (id.empty() ? std::string() : "machine-id=" + id + ";") +
                                "uid=" + std::to_string(::getuid());
    derive_key(secret, context, key);
}

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

std::string seal(std::string_view data, const Secret& key) {
    const std::vector<std::uint8_t> nonce = random_bytes(NONCE_BYTES);
    std::string out(MAGIC);
    out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    const std::size_t body = out.size();
    out.resize(body + data.size() + TAG_BYTES);
    auto* target = reinterpret_cast<unsigned char*>(out.data());

    CipherContext cipher;
    int length = 0, final_length = 0;
    if (!cipher.ctx ||
        EVP_EncryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(),
                           nonce.data()) != 1 ||
        EVP_EncryptUpdate(cipher.ctx, nullptr, &length,
                          reinterpret_cast<const unsigned char*>(MAGIC.data()),
                          static_cast<int>(MAGIC.size())) != 1 ||
        EVP_EncryptUpdate(cipher.ctx, target + body, &length,
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(cipher.ctx, target + body + length, &final_length) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_GET_TAG, TAG_BYTES,
                            target + body + data.size()) != 1)
        fail(EIO);
    return out;
}

std::string open_sealed(std::string_view blob, const Secret& key) {
    if (blob.size() < MAGIC.size() + NONCE_BYTES + TAG_BYTES ||
        blob.substr(0, MAGIC.size()) != MAGIC)
        fail(EBADMSG);
    const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
    const unsigned char* nonce = bytes + MAGIC.size();
    const unsigned char* ciphertext = nonce + NONCE_BYTES;
    const std::size_t size = blob.size() - MAGIC.size() - NONCE_BYTES - TAG_BYTES;
    unsigned char tag[TAG_BYTES];
    std::memcpy(tag, ciphertext + size, TAG_BYTES);

    std::string out(size, '\0');
    CipherContext cipher;
    int length = 0, final_length = 0;
    const bool ok =
        cipher.ctx &&
        EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_DecryptUpdate(cipher.ctx, nullptr, &length,
                          reinterpret_cast<const unsigned char*>(MAGIC.data()),
                          static_cast<int>(MAGIC.size())) == 1 &&
        EVP_DecryptUpdate(cipher.ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                          ciphertext, static_cast<int>(size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag) == 1 &&
        EVP_DecryptFinal_ex(cipher.ctx, reinterpret_cast<unsigned char*>(out.data()) + length,
                            &final_length) == 1;
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        fail(EBADMSG);
    }
    return out;
}

}  // namespace

std::string protect_posix(std::string_view data, bool decrypt, const SigninSeams& seams) {
    if (data.size() > (1u << 30))
        fail(EFBIG);
    Secret key(KEY_BYTES);
    user_key(seams, !decrypt, key);
    return decrypt ? open_sealed(data, key) : seal(data, key);
}

}  // namespace quiltarium
