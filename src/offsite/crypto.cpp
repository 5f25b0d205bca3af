/*
 * Seals and opens the off-site objects with AES-256-GCM, and guards their master key with a
 * passphrase. A sealed object is a magic word, a random nonce, the ciphertext and a tag; the
 * object's name is authenticated with it, so an object under another name does not open. Sealer
 * and Opener work piece by piece, and Seal and Open run them over a whole string. A Sealer's
 * output must be put together as Header, the Updates, then Finish. Opener gives out plaintext
 * before the tag is checked, so it counts for nothing until Finish returns ok.
 */
#include "offsite/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sstream>

#include "offsite/sigv4.h"

namespace ark::offsite {

namespace {

constexpr const char kMagic[] = "ARK1";
// Leaves out the terminating zero that the array above also holds.
constexpr std::size_t kMagicBytes = 4;
// Authenticated with the wrapped master key: with any other text here, keys wrapped before would
// no longer open.
constexpr const char kKeyAad[] = "ARK off-site master key";

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// stoi throws on text that is not hexadecimal, so ParseWrappedKey runs IsHex first. "0aff" gives
// the bytes 0x0a and 0xff; an odd length gives an empty string.
std::string FromHex(const std::string& hex) {
    std::string out;
    if (hex.size() % 2)
        return out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int v = std::stoi(hex.substr(i, 2), nullptr, 16);
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// Empty text passes; ParseWrappedKey catches a missing value by its size at the end.
bool IsHex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// AES-256-GCM of a small buffer in one call.
bool GcmOnce(bool encrypt, const std::string& key, const std::string& nonce, const std::string& aad,
             const std::string& in, std::string& out, std::string& tag) {
    // No nonce length is set, so OpenSSL reads its GCM default of 12 bytes. The updates with a
    // null output feed the additional data, which is authenticated but not written out.
    CipherPtr c(EVP_CIPHER_CTX_new());
    if (!c)
        return false;
    int n = 0;
    out.assign(in.size(), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (encrypt) {
        if (EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
            EVP_EncryptUpdate(c.get(), nullptr, &n, U(aad), static_cast<int>(aad.size())) != 1 ||
            EVP_EncryptUpdate(c.get(), o, &n, U(in), static_cast<int>(in.size())) != 1 ||
            EVP_EncryptFinal_ex(c.get(), o + n, &n) != 1)
            return false;
        tag.assign(kTagBytes, '\0');
        return EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) == 1;
    }
    if (EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
        EVP_DecryptUpdate(c.get(), nullptr, &n, U(aad), static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(c.get(), o, &n, U(in), static_cast<int>(in.size())) != 1)
        return false;
    // A copy, because the control call wants a pointer that is not const.
    std::string t = tag;
    if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, t.data()) != 1)
        return false;
    // The tag is compared only here, so on false `out` already holds bytes that must be thrown
    // away.
    return EVP_DecryptFinal_ex(c.get(), o + n, &n) == 1;
}

bool Scrypt(const std::string& passphrase, const WrappedKey& w, std::string& kek) {
    kek.assign(kKeyBytes, '\0');
    const std::uint64_t N = std::uint64_t{1} << w.logN;
    // OpenSSL refuses to derive when the parameters need more than this, and its own default of 32
    // MiB is too low for larger ones. With logN 15, r 8 and p 1 the product is 32 MiB, and the 16
    // MiB on top leave room for the smaller buffers.
    const std::uint64_t maxmem = 128 * N * static_cast<std::uint64_t>(w.r) * static_cast<std::uint64_t>(w.p) +
                                 (std::uint64_t{16} << 20);
    return EVP_PBE_scrypt(passphrase.data(), passphrase.size(), U(w.salt), w.salt.size(), N,
                          static_cast<std::uint64_t>(w.r), static_cast<std::uint64_t>(w.p), maxmem,
                          reinterpret_cast<unsigned char*>(kek.data()), kek.size()) == 1;
}

}  // namespace

// An empty result means the generator failed; callers have to test for it.
std::string RandomBytes(std::size_t count) {
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        return {};
    return out;
}

Keys Keys::Generate() {
    return Keys(RandomBytes(kKeyBytes));
}

// A master key of the wrong length, such as the empty one Generate passes on after a failure,
// leaves all three keys empty. Sealer and Opener then refuse them by their size.
Keys::Keys(std::string master) : master_(std::move(master)) {
    if (master_.size() != kKeyBytes) {
        master_.clear();
        return;
    }
    // Different labels give unrelated keys from one master. The labels are part of the format:
    // changing one changes the key, and what was sealed or named under the old key is no longer
    // opened or found.
    objectKey_ = HmacSha256(master_, "ARK off-site objects v1");
    nameKey_ = HmacSha256(master_, "ARK off-site names v1");
}

// The same md5 gives the same name under the same master key, so a copy can be found again without
// its md5 showing on the remote.
std::string Keys::DataName(const std::string& md5) const {
    return HexOf(HmacSha256(nameKey_, md5));
}

// Salt and nonce are fresh on each call, so wrapping the same key twice gives different text. An
// empty WrappedKey reports failure.
WrappedKey WrapMasterKey(const Keys& keys, const std::string& passphrase, int logN) {
    WrappedKey w;
    w.logN = logN;
    w.salt = RandomBytes(16);
    w.nonce = RandomBytes(kNonceBytes);
    std::string kek;
    std::string tag;
    std::string out;
    if (w.salt.empty() || w.nonce.empty() || !Scrypt(passphrase, w, kek) ||
        !GcmOnce(true, kek, w.nonce, kKeyAad, keys.master(), out, tag))
        return WrappedKey{};
    // GCM ciphertext is as long as its plaintext, so UnwrapMasterKey can split the two again at
    // kKeyBytes.
    w.wrapped = out + tag;
    return w;
}

std::string WrappedKeyText(const WrappedKey& w) {
    std::ostringstream out;
    out << "ARK off-site key 1\n"
        << "kdf scrypt " << w.logN << " " << w.r << " " << w.p << "\n"
        << "salt " << HexOf(w.salt) << "\n"
        << "nonce " << HexOf(w.nonce) << "\n"
        << "wrapped " << HexOf(w.wrapped) << "\n";
    return out.str();
}

bool ParseWrappedKey(const std::string& text, WrappedKey& w) {
    w = WrappedKey{};
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != "ARK off-site key 1")
        return false;
    bool kdf = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        std::string hex;
        if (word == "kdf") {
            std::string name;
            words >> name >> w.logN >> w.r >> w.p;
            // These numbers are used before anything is authenticated, so they are bounded here.
            // logN becomes a shift count in Scrypt; 10 to 22 lets N run from 1024 to 4194304.
            kdf = name == "scrypt" && words && w.logN >= 10 && w.logN <= 22 && w.r >= 1 && w.r <= 32 &&
                  w.p >= 1 && w.p <= 16;
        } else if (word == "salt" || word == "nonce" || word == "wrapped") {
            words >> hex;
            if (!IsHex(hex))
                return false;
            (word == "salt" ? w.salt : word == "nonce" ? w.nonce : w.wrapped) = FromHex(hex);
        }
    }
    // Covers lines that are missing or cut short: each leaves its value at the wrong size, or
    // `kdf` false.
    return kdf && w.salt.size() >= 16 && w.nonce.size() == kNonceBytes &&
           w.wrapped.size() == kKeyBytes + kTagBytes;
}

// Expects a `w` that ParseWrappedKey accepted, since the split below throws when `wrapped` is
// shorter than a key. A wrong passphrase yields another key, which shows only as a tag that does
// not match; `keys` is then left as it was.
Status UnwrapMasterKey(const WrappedKey& w, const std::string& passphrase, Keys& keys) {
    std::string kek;
    if (!Scrypt(passphrase, w, kek))
        return Status::Error("the passphrase's key could not be derived (scrypt)");
    std::string master;
    const std::string cipher = w.wrapped.substr(0, kKeyBytes);
    std::string tag = w.wrapped.substr(kKeyBytes);
    if (!GcmOnce(false, kek, w.nonce, kKeyAad, cipher, master, tag))
        return Status::Error("wrong passphrase: it does not open the off-site copy's key");
    keys = Keys(master);
    return Status::Ok();
}

// Returns an empty string on failure; a sealed object is never empty, as even one without content
// has its header and tag.
std::string Seal(const std::string& key, const std::string& name, const std::string& plain) {
    Sealer s(key, name);
    if (!s.ok())
        return {};
    std::string out = s.Header();
    s.Update(plain.data(), plain.size(), out);
    s.Finish(out);
    return s.ok() ? out : std::string();
}

// Clears `plain` on every error, so that no unauthenticated bytes reach the caller.
Status Open(const std::string& key, const std::string& name, const std::string& sealed, std::string& plain) {
    plain.clear();
    Opener o(key, name);
    if (!o.Update(sealed.data(), sealed.size(), plain)) {
        plain.clear();
        return Status::Error("not an object of this off-site copy");
    }
    Status done = o.Finish();
    if (!done)
        plain.clear();
    return done;
}

struct Sealer::Ctx {
    CipherPtr c{EVP_CIPHER_CTX_new()};
};

// One Sealer seals one object: the nonce is drawn here, and GCM must never use a nonce twice under
// the same key. The name has to go in before the first data.
Sealer::Sealer(const std::string& key, const std::string& name) : ctx_(std::make_unique<Ctx>()) {
    nonce_ = RandomBytes(kNonceBytes);
    int n = 0;
    ok_ = ctx_->c && key.size() == kKeyBytes && nonce_.size() == kNonceBytes &&
          EVP_EncryptInit_ex(ctx_->c.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce_)) == 1 &&
          EVP_EncryptUpdate(ctx_->c.get(), nullptr, &n, U(name), static_cast<int>(name.size())) == 1;
}

// Defaulted here, where Ctx is complete, as the unique_ptr must be able to delete it.
Sealer::~Sealer() = default;

std::string Sealer::Header() const {
    return std::string(kMagic, kMagicBytes) + nonce_;
}

// Appends to `out`, so one string can gather the header and all pieces. A failure is kept in
// `ok_`, and later calls then do nothing.
void Sealer::Update(const char* data, std::size_t size, std::string& out) {
    if (!ok_ || size == 0)
        return;
    const std::size_t at = out.size();
    out.resize(at + size);
    int n = 0;
    if (EVP_EncryptUpdate(ctx_->c.get(), reinterpret_cast<unsigned char*>(out.data() + at), &n,
                          reinterpret_cast<const unsigned char*>(data), static_cast<int>(size)) != 1)
        ok_ = false;
    out.resize(at + static_cast<std::size_t>(n));
}

void Sealer::Finish(std::string& out) {
    if (!ok_)
        return;
    // GCM has no padding, so no bytes are expected here; the room is what the call may ask for.
    unsigned char rest[16];
    int n = 0;
    if (EVP_EncryptFinal_ex(ctx_->c.get(), rest, &n) != 1) {
        ok_ = false;
        return;
    }
    out.append(reinterpret_cast<char*>(rest), static_cast<std::size_t>(n));
    std::string tag(kTagBytes, '\0');
    if (EVP_CIPHER_CTX_ctrl(ctx_->c.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) != 1)
        ok_ = false;
    out += tag;
}

struct Opener::Ctx {
    CipherPtr c{EVP_CIPHER_CTX_new()};
};

// Key and name are kept because the cipher can start only once the nonce has arrived with the
// first bytes.
Opener::Opener(const std::string& key, const std::string& name)
    : ctx_(std::make_unique<Ctx>()), key_(key), name_(name) {}

Opener::~Opener() = default;

bool Opener::Update(const char* data, std::size_t size, std::string& out) {
    if (bad_)
        return false;
    pending_.append(data, size);
    if (!started_) {
        // The header may be split over several pieces; until it is whole, the bytes wait and the
        // call still succeeds.
        if (pending_.size() < kMagicBytes + kNonceBytes)
            return true;
        int n = 0;
        if (pending_.compare(0, kMagicBytes, kMagic, kMagicBytes) != 0 || !ctx_->c ||
            key_.size() != kKeyBytes ||
            EVP_DecryptInit_ex(ctx_->c.get(), EVP_aes_256_gcm(), nullptr, U(key_),
                               U(pending_) + kMagicBytes) != 1 ||
            EVP_DecryptUpdate(ctx_->c.get(), nullptr, &n, U(name_), static_cast<int>(name_.size())) != 1) {
            bad_ = true;
            return false;
        }
        pending_.erase(0, kMagicBytes + kNonceBytes);
        started_ = true;
    }
    // The last 16 bytes may be the tag: hold them back.
    if (pending_.size() <= kTagBytes)
        return true;
    // The end of the object is not known before Finish, so the newest 16 bytes always wait. If 100
    // bytes follow the header, 84 are decrypted and 16 stay; 50 more then release 50 and again
    // leave 16.
    const std::size_t ready = pending_.size() - kTagBytes;
    const std::size_t at = out.size();
    out.resize(at + ready);
    int n = 0;
    if (EVP_DecryptUpdate(ctx_->c.get(), reinterpret_cast<unsigned char*>(out.data() + at), &n, U(pending_),
                          static_cast<int>(ready)) != 1) {
        bad_ = true;
        return false;
    }
    out.resize(at + static_cast<std::size_t>(n));
    pending_.erase(0, ready);
    return true;
}

Status Opener::Finish() {
    // Exactly one tag must be left over. Fewer bytes, or a header never completed, mean the object
    // was cut short.
    if (bad_ || !started_ || pending_.size() != kTagBytes)
        return Status::Error("the object is damaged or was changed: it does not authenticate");
    std::string tag = pending_;
    unsigned char rest[16];
    int n = 0;
    // The final call compares the tag, which covers the name and all the ciphertext; a change to
    // either fails here.
    if (EVP_CIPHER_CTX_ctrl(ctx_->c.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx_->c.get(), rest, &n) != 1)
        return Status::Error("the object is damaged or was changed: it does not authenticate");
    return Status::Ok();
}

}  // namespace ark::offsite
