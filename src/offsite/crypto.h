#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/status.h"

namespace ark::offsite {

// The encryption of an off-site copy: a random master key, from which the object key and the name
// key are derived; every object sealed with AES-256-GCM under a random nonce, bound to its name;
// the master key kept in the bucket wrapped by a key derived from the passphrase with scrypt.

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
// "ARK1", the nonce, the ciphertext, the tag.
inline constexpr std::size_t kSealOverhead = 4 + kNonceBytes + kTagBytes;

// Random bytes from the system's generator; empty on failure.
std::string RandomBytes(std::size_t count);

// The keys of one off-site copy.
class Keys {
  public:
    // A fresh random master key.
    static Keys Generate();
    // From the stored master key.
    explicit Keys(std::string master);
    Keys() = default;

    bool empty() const { return master_.empty(); }
    const std::string& master() const { return master_; }
    const std::string& objectKey() const { return objectKey_; }
    // The remote name of a stored copy: a keyed hash of its digest, so that the bucket does not
    // show which contents it holds.
    std::string DataName(const std::string& md5) const;

  private:
    std::string master_;
    std::string objectKey_;
    std::string nameKey_;
};

// The wrapped master key as stored in the bucket (text, no secret in the clear).
struct WrappedKey {
    int logN = 15;
    int r = 8;
    int p = 1;
    std::string salt;
    std::string nonce;
    std::string wrapped;  // ciphertext + tag of the master key
};

// Wraps the master key under the passphrase (scrypt with the given cost, a fresh salt and nonce).
WrappedKey WrapMasterKey(const Keys& keys, const std::string& passphrase, int logN = 15);
// The text form and its parse.
std::string WrappedKeyText(const WrappedKey& key);
bool ParseWrappedKey(const std::string& text, WrappedKey& key);
// The master key back; a wrong passphrase (or a changed key object) is an error.
Status UnwrapMasterKey(const WrappedKey& wrapped, const std::string& passphrase, Keys& keys);

// Seals a body in one piece: "ARK1", nonce, ciphertext, tag; `name` is bound in as associated data,
// so a sealed object moved to another name does not open.
std::string Seal(const std::string& key, const std::string& name, const std::string& plain);
// Opens it; an error when the bytes or the name were changed.
Status Open(const std::string& key, const std::string& name, const std::string& sealed, std::string& plain);

// Sealing in pieces, for bodies too large to hold: Begin gives the header, Update each piece's
// ciphertext, Finish the tag.
class Sealer {
  public:
    Sealer(const std::string& key, const std::string& name);
    ~Sealer();
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;
    bool ok() const { return ok_; }
    std::string Header() const;
    void Update(const char* data, std::size_t size, std::string& out);
    void Finish(std::string& out);

  private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
    std::string nonce_;
    bool ok_ = false;
};

// Opening in pieces: the plaintext is handed out as it is decrypted, and only Finish says whether
// it was genuine, so the caller writes it to a temporary place and keeps it only after Finish.
class Opener {
  public:
    Opener(const std::string& key, const std::string& name);
    ~Opener();
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;
    // Appends the plaintext decrypted so far to `out`; false on a malformed header.
    bool Update(const char* data, std::size_t size, std::string& out);
    Status Finish();

  private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
    std::string key_;
    std::string name_;
    std::string pending_;  // the header until complete, then the last bytes (the tag may be among them)
    bool started_ = false;
    bool bad_ = false;
};

}  // namespace ark::offsite
