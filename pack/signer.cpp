// SPDX-License-Identifier: MIT
// Signing on the workstation (signer.h): private keys over OpenSSL's
// libcrypto, their passphrases, the signatures signers print, and the sink
// that signs a package as it is written.
#include "pack/signer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "pack/file_roles.h"
#include "pack/text.h"

namespace sorvane::pack {

// ---------------------------------------------------------------- encodings

namespace {

// Base64 without white space, or nothing where it is not base64.
std::optional<std::string> base64_decoded(std::string_view text) {
    // White space is dropped wherever it stands, so the line breaks of an armored body do no harm.
    // What remains has to be whole groups of four characters.
    std::string clean;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!ok) return std::nullopt;
        clean += c;
    }
    if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
    // The count of '=' at the end: "QQ==" gives 2, and its 3 decoded bytes are cut to 1 below;
    // "QUI=" gives 1 and leaves 2 bytes. The next test refuses an '=' before that tail.
    const size_t pad = clean.back() != '=' ? 0 : clean[clean.size() - 2] == '=' ? 2 : 1;
    if (clean.find('=') < clean.size() - pad) return std::nullopt;
    std::string out(clean.size() / 4 * 3, '\0');
    // EVP_DecodeBlock counts the padding as zero bytes in its result, so the full size is expected
    // here and `pad` comes off afterwards.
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
    // at_ never passes the end, so the subtraction cannot wrap, and a huge n is compared with the
    // bytes left instead of overflowing at_ + n. On failure nothing is consumed.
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
    // The length can claim up to 4294967295 bytes; raw() holds it against what is left. If that
    // fails, the four length bytes are already consumed, so a caller has to give up on the blob.
    bool string(std::string_view* out) {
        uint32_t n = 0;
        return u32(&n) && raw(n, out);
    }
    // Asked last by the callers, so that bytes after the final field make a blob invalid instead
    // of being ignored.
    bool done() const { return at_ == blob_.size(); }

  private:
    std::string_view blob_;
    size_t at_ = 0;
};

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
    // The size alone would not tell the type: an X25519 key has 32 raw public bytes too.
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return std::nullopt;
    PublicKey raw{};
    size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) {
        return std::nullopt;
    }
    return raw;
}

}  // namespace

// ---------------------------------------------------------------- private keys

namespace {

// Goes through libcrypto as the callback's void pointer: SigningKey::read fills source and path,
// and the callback reports back in asked and error. Both pointers are borrowed for the length of
// the PEM call.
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
    // TCSAFLUSH also throws away what was typed before the echo went off, so it does not become
    // part of the passphrase.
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

// libcrypto calls this when it meets an encrypted key. The result is the number of bytes put into
// buffer, or -1 for failure; as the length is returned, no NUL is added.
int passphrase_callback(char* buffer, int size, int, void* data) {
    PassphraseAsk& ask = *static_cast<PassphraseAsk*>(data);
    ask.asked = true;
    std::string passphrase;
    if (ask.source->file) {
        Result<std::string> text = read_whole(*ask.source->file);
        if (!text) {
            ask.error = *ask.source->file + ": cannot read it: " + text.error().first();
            return -1;
        }
        // Without a line break find gives npos and the whole text is taken. "secret\r\nnote"
        // becomes "secret\r" here and "secret" on the next line.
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
    // Refused rather than cut to fit, since a cut passphrase would only show up as a wrong one.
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
    if (!text) return Error(path + ": cannot read it: " + text.error().first());
    // The BIO reads `text` in place, so the string has to outlive it.
    BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    if (bio == nullptr) return Error(path + ": out of memory");
    PassphraseAsk ask{&passphrase, &path, false, {}};
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, passphrase_callback, &ask);
    BIO_free(bio);
    if (key == nullptr) {
        // The order matters: a passphrase that could not be had sets asked as well, so its own
        // message goes first. asked alone means one was supplied and the key still did not decode.
        if (!ask.error.empty()) return Error(ask.error);
        if (ask.asked) return Error(path + ": wrong passphrase for the private key");
        return Error(path + ": not a PEM private key (as openssl genpkey writes one)");
    }
    const std::optional<PublicKey> pub = raw_public(key);
    if (!pub) {
        EVP_PKEY_free(key);
        return Error(path + ": not an Ed25519 private key");
    }
    // The SigningKey owns the EVP key from here on; the failure path above has to free it itself.
    return SigningKey(key, *pub);
}

// The source is left with a null key, which EVP_PKEY_free accepts, so the key is freed once. A
// moved-from object must not be asked to sign.
SigningKey::SigningKey(SigningKey&& other) noexcept : key_(other.key_), public_(other.public_) {
    other.key_ = nullptr;
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

Result<SignatureBytes> SigningKey::sign(const Statement& statement) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    SignatureBytes signature{};
    size_t size = signature.size();
    // Ed25519 does its own hashing, so the digest argument is null and the message goes in with
    // one EVP_DigestSign call, not through updates. size goes in as the room and comes back as the
    // length.
    const bool ok =
        context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_) == 1 &&
        EVP_DigestSign(context, signature.data(), &size, statement.data(), statement.size()) == 1 &&
        size == signature.size();
    EVP_MD_CTX_free(context);
    if (!ok) return Error("the Ed25519 signing failed");
    return signature;
}

// ---------------------------------------------------------------- signatures

namespace {

// An OpenSSH signature blob: "SSHSIG", u32 version 1, string public key,
// string namespace, string reserved, string hash, string signature (string
// "ssh-ed25519", string 64 bytes).
Result<SignatureBytes> armored_signature(std::string_view text) {
    const std::string_view begin = "-----BEGIN SSH SIGNATURE-----";
    const std::string_view end = "-----END SSH SIGNATURE-----";
    // parse_signature has already seen the BEGIN line, so `from` is a real position. Text before
    // BEGIN and after END is ignored.
    const size_t from = text.find(begin);
    const size_t to = text.find(end, from);
    if (to == std::string_view::npos) return Error("an SSH signature without its END line");
    const std::optional<std::string> blob =
        base64_decoded(text.substr(from + begin.size(), to - from - begin.size()));
    if (!blob) return Error("an SSH signature whose body is not base64");
    // The views read below point into *blob, so it has to live until the signature is copied out.
    WireReader wire(*blob);
    std::string_view magic;
    uint32_t version = 0;
    std::string_view key, space, reserved, hash, signature;
    // The magic has no length before it, hence raw(). `reserved` is read only to get past it.
    if (!wire.raw(6, &magic) || magic != SIGNATURE_STATEMENT_MAGIC || !wire.u32(&version) ||
        !wire.string(&key) || !wire.string(&space) || !wire.string(&reserved) ||
        !wire.string(&hash) || !wire.string(&signature) || !wire.done()) {
        return Error("an SSH signature that does not parse");
    }
    if (version != 1) return Error("an SSH signature of version " + std::to_string(version));
    // Only the form of the key is checked, not whose it is. Whether the signature fits a key and a
    // statement is for verify_statement to decide.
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
    // Exactly 64 bytes are taken as raw even if they are all base64 characters. No base64
    // signature is lost by that: 64 characters hold at most 48 bytes, and 64 bytes take 88
    // characters.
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
    // After each call held_ has the last bytes of the stream, up to 64, and all before them have
    // gone to the hash and to out_ in the same order.
    const auto* bytes = static_cast<const uint8_t*>(data);
    // With 64 held and n = 100, the 64 go on, then new bytes 0 to 35, and bytes 36 to 99 become
    // the held ones.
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
        // With 20 held and n = 50, free is 44 and go is 6: the 6 oldest go on, 14 move to the
        // front, and 14 + 50 fill the 64 places.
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
    // Fewer than 64 bytes were written in all, so there is no full place for a signature.
    if (held_count_ != SIGNATURE_SIZE) return Error("the package is too short to be signed");
    // The held placeholder bytes are neither hashed nor written. The hash is emptied by this and
    // held_count_ stays as it is, so finish() is for one call at the end.
    Result<SignatureBytes> signature = key.sign(statement_of(hash_.finish()));
    if (!signature) return signature.error();
    out_.write(signature->data(), signature->size());
    return out_.status();
}

}  // namespace sorvane::pack
