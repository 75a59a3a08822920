// The owning handle of one OpenSSL object (a BIO, an X509 certificate or an EVP_PKEY key):
// frees it on destruction and compares by content where OpenSSL can.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kova {
namespace net {

template <typename T>
class openssl_ptr {
 public:
  explicit openssl_ptr(T* p = nullptr) noexcept : p_(p) {}
  ~openssl_ptr() { free(); }
  openssl_ptr(const openssl_ptr&) = delete;
  openssl_ptr& operator=(const openssl_ptr&) = delete;

  void free() noexcept {
    if (p_) Free(p_);
    p_ = nullptr;
  }
  T* get() noexcept { return p_; }
  const T* get() const noexcept { return p_; }
  // The caller owns the object afterwards.
  T* release() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  T* operator->() noexcept { return p_; }
  const T* operator->() const noexcept { return p_; }
  bool operator!() const noexcept { return p_ == nullptr; }

  bool operator==(const openssl_ptr& other) const {
    if (this == &other || p_ == other.p_) return true;
    if (!p_ || !other.p_) return false;
    return equal(p_, other.p_);
  }
  bool operator!=(const openssl_ptr& other) const { return !(*this == other); }

  // Both non-null: the same BIO; X509_cmp == 0; EVP_PKEY_eq == 1.
  static bool equal(const T* a, const T* b);

 private:
  static void Free(T* p) noexcept;
  T* p_;
};

template <>
inline void openssl_ptr<BIO>::Free(BIO* p) noexcept { BIO_free(p); }
template <>
inline void openssl_ptr<X509>::Free(X509* p) noexcept { X509_free(p); }
template <>
inline void openssl_ptr<EVP_PKEY>::Free(EVP_PKEY* p) noexcept { EVP_PKEY_free(p); }

template <>
inline bool openssl_ptr<BIO>::equal(const BIO* a, const BIO* b) { return a == b; }
template <>
inline bool openssl_ptr<X509>::equal(const X509* a, const X509* b) { return X509_cmp(a, b) == 0; }
template <>
inline bool openssl_ptr<EVP_PKEY>::equal(const EVP_PKEY* a, const EVP_PKEY* b) { return EVP_PKEY_eq(a, b) == 1; }

}  // namespace net
}  // namespace kova
