// SPDX-License-Identifier: MIT
// Signed packages on the workstation (signature.h): SHA-256, private keys
// and signing over OpenSSL's libcrypto; public keys from PEM and OpenSSH
// files read as the configure reads them; the check of a signature by
// libsodium, as the device checks it; and the signatures signers print.
#include "pack/signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "pack/text.h"

namespace sorvane::pack {

// ---------------------------------------------------------------- hashing

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        std::abort();  // libcrypto without SHA-256 or memory: nothing to go on with
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::add(const void* data, size_t n) {
    if (n != 0 && EVP_DigestUpdate(context_, data, n) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_, digest.data(), &size) != 1 || size != digest.size() ||
        EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        std::abort();
    }
    return digest;
}

KeyId key_id_of(const PublicKey& key) {
    Sha256 hash;
    hash.add(key.data(), key.size());
    const Sha256Digest digest = hash.finish();
    KeyId id{};
    std::memcpy(id.data(), digest.data(), id.size());
    return id;
}

std::string hex_bytes(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

Statement statement_of(const Sha256Digest& digest) {
    uint8_t in[SIGNATURE_DIGEST_SIZE];
    std::memcpy(in, digest.data(), sizeof in);
    uint8_t out[SIGNATURE_STATEMENT_SIZE];
    make_signature_statement(in, out);
    Statement statement{};
    std::memcpy(statement.data(), out, sizeof out);
    return statement;
}

// ---------------------------------------------------------------- the record

// ---------------------------------------------------------------- files

namespace {

Result<std::string> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error(path + ": cannot read it: " + std::strerror(errno));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return Error(path + ": cannot read it");
    return bytes.str();
}

// Base64 without white space, or nothing where it is not base64.
std::optional<std::string> base64_decoded(std::string_view text) {
    std::string clean;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!ok) return std::nullopt;
        clean += c;
    }
    if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
    const size_t pad = clean.back() != '=' ? 0 : clean[clean.size() - 2] == '=' ? 2 : 1;
    if (clean.find('=') < clean.size() - pad) return std::nullopt;
    std::string out(clean.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()),
                                  static_cast<int>(clean.size()));
    if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
    out.resize(out.size() - pad);
    return out;
}

// The strings of an OpenSSH wire blob: u32 big-endian length, bytes.
class WireReader {
  public:
    explicit WireReader(std::string_view blob) : blob_(blob) {}
    bool raw(size_t n, std::string_view* out) {
        if (blob_.size() - at_ < n) return false;
        *out = blob_.substr(at_, n);
        at_ += n;
        return true;
    }
    bool u32(uint32_t* value) {
        std::string_view b;
        if (!raw(4, &b)) return false;
        *value = static_cast<uint32_t>(static_cast<uint8_t>(b[0])) << 24 |
                 static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 16 |
                 static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 8 |
                 static_cast<uint32_t>(static_cast<uint8_t>(b[3]));
        return true;
    }
    bool string(std::string_view* out) {
        uint32_t n = 0;
        return u32(&n) && raw(n, out);
    }
    bool done() const { return at_ == blob_.size(); }

  private:
    std::string_view blob_;
    size_t at_ = 0;
};

constexpr const char* SSH_ED25519 = "ssh-ed25519";

// An OpenSSH Ed25519 key blob: string "ssh-ed25519", string 32 bytes.
std::optional<PublicKey> ed25519_blob(std::string_view blob) {
    WireReader wire(blob);
    std::string_view type;
    std::string_view raw;
    if (!wire.string(&type) || type != SSH_ED25519 || !wire.string(&raw) ||
        raw.size() != SIGNATURE_PUBLIC_KEY_SIZE || !wire.done()) {
        return std::nullopt;
    }
    PublicKey key{};
    std::memcpy(key.data(), raw.data(), key.size());
    return key;
}

// The raw public key of an Ed25519 EVP key.
std::optional<PublicKey> raw_public(EVP_PKEY* key) {
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return std::nullopt;
    PublicKey raw{};
    size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) {
        return std::nullopt;
    }
    return raw;
}

}  // namespace

namespace {

// Why a key file is refused, after "FILE: ": the configure's words as well
// (cmake/signing_keys.cmake), so the two say the same of every file.
constexpr const char* KEY_NOT_ONE =
    "not one Ed25519 public key: a key file holds one PEM \"-----BEGIN PUBLIC KEY-----\" block "
    "or one OpenSSH \"ssh-ed25519\" line, and nothing else";
constexpr const char* KEY_NOT_ED25519 =
    "that holds no Ed25519 key (another algorithm, or a damaged key)";
constexpr const char* KEY_NOT_CANONICAL =
    "an Ed25519 public key that is not canonical (its y coordinate is not below 2^255 - 19)";
constexpr const char* KEY_SMALL_ORDER =
    "an Ed25519 public key of small order (all zeros, the identity, ...), for which signatures "
    "can be made without a private key";

// Base64 as the configure decodes a key file's (cmake/signing_keys.cmake,
// sorvane_base64_to_hex): a whole number of groups, at most two '=' at the
// end, the bits left over zero. Gives the bytes, or why not in `why`, in
// the configure's words.
std::optional<std::string> key_base64(std::string_view text, std::string* why) {
    if (text.empty() || text.size() % 4 != 0) {
        *why = "base64 text of " + std::to_string(text.size()) +
               " characters, not a whole number of groups";
        return std::nullopt;
    }
    size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    if (pad > 2) {
        *why = "too much base64 padding";
        return std::nullopt;
    }
    static const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t value = 0;
    int bits = 0;
    for (const char c : text.substr(0, text.size() - pad)) {
        const size_t index = alphabet.find(c);
        if (index == std::string_view::npos) {
            *why = "a character outside base64";
            return std::nullopt;
        }
        value = value << 6 | static_cast<uint32_t>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(value >> bits);
            value &= (1u << bits) - 1;
        }
    }
    if (value != 0) {
        *why = "base64 text with stray bits at its end";
        return std::nullopt;
    }
    return out;
}

bool is_key_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Whether `text` names a private key: an OpenSSH one, or a PEM block whose
// label ends in "PRIVATE KEY" (PKCS#8, encrypted or not, and the older
// labels of a single algorithm, such as "EC PRIVATE KEY").
enum class PrivateKind { none, pem, openssh };
PrivateKind private_key_kind(std::string_view text) {
    if (text.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string_view::npos) {
        return PrivateKind::openssh;
    }
    const std::string_view begin = "-----BEGIN ";
    const std::string_view label_end = "PRIVATE KEY";
    for (size_t at = text.find(begin); at != std::string_view::npos;
         at = text.find(begin, at + 1)) {
        size_t end = at + begin.size();
        while (end < text.size() && ((text[end] >= 'A' && text[end] <= 'Z') ||
                                     (text[end] >= '0' && text[end] <= '9') || text[end] == ' ')) {
            ++end;
        }
        const std::string_view label = text.substr(at + begin.size(), end - at - begin.size());
        if (label.size() >= label_end.size() &&
            label.substr(label.size() - label_end.size()) == label_end &&
            text.substr(end, 5) == "-----") {
            return PrivateKind::pem;
        }
    }
    return PrivateKind::none;
}

// The y coordinates of the eight points of small order (0 and 1; the two
// of order 8; p - 1), the sign bit of x left out; the other encodings of
// 0 and 1, p and p + 1, are not canonical. libsodium refuses these as keys
// and as a signature's R.
constexpr uint8_t SMALL_ORDER[][SIGNATURE_PUBLIC_KEY_SIZE] = {
    {0},
    {1},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

}  // namespace

std::optional<std::string> public_key_refusal(const PublicKey& key) {
    // y (255 bits, little-endian) at or above p = 2^255 - 19.
    bool past_p = (key[31] & 0x7F) == 0x7F && key[0] >= 0xED;
    for (size_t i = 1; i < 31; ++i) past_p = past_p && key[i] == 0xFF;
    if (past_p) return std::string(KEY_NOT_CANONICAL);
    PublicKey y = key;
    y[31] &= 0x7F;
    for (const auto& point : SMALL_ORDER) {
        if (std::memcmp(y.data(), point, y.size()) == 0) return std::string(KEY_SMALL_ORDER);
    }
    return std::nullopt;
}

Result<PublicKey> parse_public_key(std::string_view raw_text, const std::string& origin) {
    const std::string name = shown(origin);
    std::string text;
    text.reserve(raw_text.size());
    for (const char c : raw_text) {
        if (c != '\r') text += c;
    }
    switch (private_key_kind(text)) {
        case PrivateKind::openssh:
            return Error(name +
                         ": an OpenSSH private key where a public key belongs; ssh-keygen -y -f " +
                         name + " prints its public key");
        case PrivateKind::pem:
            return Error(name + ": a private key where a public key belongs; openssl pkey -in " +
                         name + " -pubout prints its public key");
        case PrivateKind::none:
            break;
    }
    // White space around the key is no part of it.
    size_t from = 0;
    size_t to = text.size();
    while (from < to && is_key_space(text[from])) ++from;
    while (to > from && is_key_space(text[to - 1])) --to;
    const std::string_view body = std::string_view(text).substr(from, to - from);

    const std::string_view pem_begin = "-----BEGIN PUBLIC KEY-----\n";
    const std::string_view pem_end = "-----END PUBLIC KEY-----";
    const std::string_view ssh = SSH_ED25519;
    std::string base64;
    std::string_view kind;
    std::string_view prefix;
    if (body.substr(0, pem_begin.size()) == pem_begin &&
        body.size() >= pem_begin.size() + pem_end.size() &&
        body.substr(body.size() - pem_end.size()) == pem_end &&
        body.substr(pem_begin.size(), body.size() - pem_begin.size() - pem_end.size()).find('-') ==
            std::string_view::npos) {
        for (const char c :
             body.substr(pem_begin.size(), body.size() - pem_begin.size() - pem_end.size())) {
            if (c != '\n') base64 += c;
        }
        kind = "PEM public key";
        prefix = std::string_view("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    } else if (body.substr(0, ssh.size()) == ssh && body.size() > ssh.size() &&
               (body[ssh.size()] == ' ' || body[ssh.size()] == '\t') &&
               body.find('\n') == std::string_view::npos) {
        std::string_view rest = body.substr(ssh.size());
        rest.remove_prefix(rest.find_first_not_of(" \t"));
        base64 = std::string(rest.substr(0, rest.find_first_of(" \t")));
        kind = "OpenSSH ssh-ed25519 line";
        prefix = std::string_view("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
    } else {
        return Error(name + ": " + KEY_NOT_ONE);
    }
    std::string why;
    const std::optional<std::string> bytes = key_base64(base64, &why);
    if (!bytes) return Error(name + ": damaged " + std::string(kind) + ": " + why);
    if (bytes->size() != prefix.size() + SIGNATURE_PUBLIC_KEY_SIZE ||
        std::string_view(*bytes).substr(0, prefix.size()) != prefix) {
        return Error(name + ": " + std::string(kind) + " " + KEY_NOT_ED25519);
    }
    PublicKey key{};
    std::memcpy(key.data(), bytes->data() + prefix.size(), key.size());
    if (const std::optional<std::string> refusal = public_key_refusal(key)) {
        return Error(name + ": " + *refusal);
    }
    return key;
}

Result<PublicKey> read_public_key(const std::string& path) {
    Result<std::string> text = read_whole(path);
    if (!text) return text.error();
    return parse_public_key(*text, path);
}

// ---------------------------------------------------------------- private keys

namespace {

struct PassphraseAsk {
    const PassphraseSource* source;
    const std::string* path;
    bool asked = false;
    std::string error;  // set where no passphrase could be had
};

// The passphrase from the terminal, echo off; nothing without a terminal.
std::optional<std::string> ask_terminal(const std::string& path) {
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return std::nullopt;
    termios old{};
    const bool terminal = tcgetattr(tty, &old) == 0;
    if (!terminal) {
        close(tty);
        return std::nullopt;
    }
    const std::string prompt = "Passphrase for " + shown(path) + ": ";
    ssize_t ignored = write(tty, prompt.data(), prompt.size());
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(tty, TCSAFLUSH, &quiet);
    std::string line;
    char c = 0;
    while (read(tty, &c, 1) == 1 && c != '\n') line += c;
    tcsetattr(tty, TCSAFLUSH, &old);
    ignored = write(tty, "\n", 1);
    (void)ignored;
    close(tty);
    return line;
}

int passphrase_callback(char* buffer, int size, int, void* data) {
    PassphraseAsk& ask = *static_cast<PassphraseAsk*>(data);
    ask.asked = true;
    std::string passphrase;
    if (ask.source->file) {
        Result<std::string> text = read_whole(*ask.source->file);
        if (!text) {
            ask.error = text.error().first();
            return -1;
        }
        passphrase = text->substr(0, text->find('\n'));
        if (!passphrase.empty() && passphrase.back() == '\r') passphrase.pop_back();
    } else {
        std::optional<std::string> typed = ask_terminal(*ask.path);
        if (!typed) {
            ask.error = *ask.path +
                        ": the key is passphrase-protected and there is no terminal to ask on; "
                        "give --passphrase-file";
            return -1;
        }
        passphrase = *typed;
    }
    if (passphrase.size() > static_cast<size_t>(size)) {
        ask.error = *ask.path + ": the passphrase is too long";
        return -1;
    }
    std::memcpy(buffer, passphrase.data(), passphrase.size());
    return static_cast<int>(passphrase.size());
}

}  // namespace

Result<SigningKey> SigningKey::read(const std::string& path, const PassphraseSource& passphrase) {
    Result<std::string> text = read_whole(path);
    if (!text) return text.error();
    BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    if (bio == nullptr) return Error(path + ": out of memory");
    PassphraseAsk ask{&passphrase, &path, false, {}};
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, passphrase_callback, &ask);
    BIO_free(bio);
    if (key == nullptr) {
        if (!ask.error.empty()) return Error(ask.error);
        if (ask.asked) return Error(path + ": wrong passphrase for the private key");
        return Error(path + ": not a PEM private key (as openssl genpkey writes one)");
    }
    const std::optional<PublicKey> pub = raw_public(key);
    if (!pub) {
        EVP_PKEY_free(key);
        return Error(path + ": not an Ed25519 private key");
    }
    return SigningKey(key, *pub);
}

SigningKey::SigningKey(SigningKey&& other) noexcept : key_(other.key_), public_(other.public_) {
    other.key_ = nullptr;
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

Result<SignatureBytes> SigningKey::sign(const Statement& statement) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    SignatureBytes signature{};
    size_t size = signature.size();
    const bool ok =
        context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_) == 1 &&
        EVP_DigestSign(context, signature.data(), &size, statement.data(), statement.size()) == 1 &&
        size == signature.size();
    EVP_MD_CTX_free(context);
    if (!ok) return Error("the Ed25519 signing failed");
    return signature;
}

bool verify_statement(const PublicKey& key, const Statement& statement,
                      const SignatureBytes& signature) {
    // libsodium's verdict, the device's own: among others it refuses a
    // signature whose R is of small order (the identity), which OpenSSL
    // takes. Nothing here needs sodium_init (as on the device).
    return crypto_sign_verify_detached(signature.data(), statement.data(), statement.size(),
                                       key.data()) == 0;
}

// ---------------------------------------------------------------- signatures

namespace {

// An OpenSSH signature blob: "SSHSIG", u32 version 1, string public key,
// string namespace, string reserved, string hash, string signature (string
// "ssh-ed25519", string 64 bytes).
Result<SignatureBytes> armored_signature(std::string_view text) {
    const std::string_view begin = "-----BEGIN SSH SIGNATURE-----";
    const std::string_view end = "-----END SSH SIGNATURE-----";
    const size_t from = text.find(begin);
    const size_t to = text.find(end, from);
    if (to == std::string_view::npos) return Error("an SSH signature without its END line");
    const std::optional<std::string> blob =
        base64_decoded(text.substr(from + begin.size(), to - from - begin.size()));
    if (!blob) return Error("an SSH signature whose body is not base64");
    WireReader wire(*blob);
    std::string_view magic;
    uint32_t version = 0;
    std::string_view key, space, reserved, hash, signature;
    if (!wire.raw(6, &magic) || magic != SIGNATURE_STATEMENT_MAGIC || !wire.u32(&version) ||
        !wire.string(&key) || !wire.string(&space) || !wire.string(&reserved) ||
        !wire.string(&hash) || !wire.string(&signature) || !wire.done()) {
        return Error("an SSH signature that does not parse");
    }
    if (version != 1) return Error("an SSH signature of version " + std::to_string(version));
    if (!ed25519_blob(key)) return Error("an SSH signature by a key that is not Ed25519");
    if (space != SIGNATURE_NAMESPACE) {
        return Error("an SSH signature for namespace " + in_quotes(space) + ", not " +
                     in_quotes(SIGNATURE_NAMESPACE));
    }
    if (hash != SIGNATURE_HASH_NAME) {
        return Error("an SSH signature with hash " + in_quotes(hash) + ", not " +
                     in_quotes(SIGNATURE_HASH_NAME) + " (ssh-keygen -O hashalg=sha256)");
    }
    WireReader inner(signature);
    std::string_view type, raw;
    if (!inner.string(&type) || type != SSH_ED25519 || !inner.string(&raw) ||
        raw.size() != SIGNATURE_SIZE || !inner.done()) {
        return Error("an SSH signature that holds no Ed25519 signature");
    }
    SignatureBytes out{};
    std::memcpy(out.data(), raw.data(), out.size());
    return out;
}

}  // namespace

Result<SignatureBytes> parse_signature(std::string_view text) {
    if (text.find("-----BEGIN SSH SIGNATURE-----") != std::string_view::npos) {
        return armored_signature(text);
    }
    SignatureBytes out{};
    if (text.size() == SIGNATURE_SIZE) {
        std::memcpy(out.data(), text.data(), out.size());
        return out;
    }
    const std::optional<std::string> decoded = base64_decoded(text);
    if (decoded && decoded->size() == SIGNATURE_SIZE) {
        std::memcpy(out.data(), decoded->data(), out.size());
        return out;
    }
    return Error(
        counted(text.size(), "byte") +
        (decoded ? " of base64 that hold " + counted(decoded->size(), "byte") : std::string()) +
        ", not a signature (64 raw bytes, their base64 or an SSH signature)");
}

// ---------------------------------------------------------------- signing sink

Status SigningSink::put(const void* data, size_t n) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (n >= SIGNATURE_SIZE) {
        // What was held goes on, then all but the last SIGNATURE_SIZE new bytes.
        hash_.add(held_.data(), held_count_);
        out_.write(held_.data(), held_count_);
        hash_.add(bytes, n - SIGNATURE_SIZE);
        out_.write(bytes, n - SIGNATURE_SIZE);
        std::memcpy(held_.data(), bytes + n - SIGNATURE_SIZE, SIGNATURE_SIZE);
        held_count_ = SIGNATURE_SIZE;
    } else {
        const size_t free = SIGNATURE_SIZE - held_count_;
        const size_t go = n > free ? n - free : 0;  // held bytes that must go on
        hash_.add(held_.data(), go);
        out_.write(held_.data(), go);
        std::memmove(held_.data(), held_.data() + go, held_count_ - go);
        held_count_ -= go;
        std::memcpy(held_.data() + held_count_, bytes, n);
        held_count_ += n;
    }
    return out_.status();
}

Status SigningSink::finish(const SigningKey& key) {
    if (!status()) return status();
    if (held_count_ != SIGNATURE_SIZE) return Error("the package is too short to be signed");
    Result<SignatureBytes> signature = key.sign(statement_of(hash_.finish()));
    if (!signature) return signature.error();
    out_.write(signature->data(), signature->size());
    return out_.status();
}

}  // namespace sorvane::pack
