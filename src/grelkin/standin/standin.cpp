#include "grelkin/standin/standin.h"

#include "grelkin/cdp/connect.h"

// clang-format off
#include <utility>  // Boost 1.74's asio uses std::exchange without it
// clang-format on
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <stdexcept>
#include <thread>

namespace grelkin::standin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A throwaway self-signed certificate (P-256) for the front, valid for "localhost" and
// 127.0.0.1 (so a client given it as its CA file verifies the front); its PEM text is returned.
std::string useFreshCertificate(asio::ssl::context& ssl) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("no test certificate");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kelpwing stand-in"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value)) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ssl.native_handle(), cert);
  SSL_CTX_use_PrivateKey(ssl.native_handle(), key);
  std::string pem;
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n > 0) pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

// One client connection: TLS on one side, the backend's plain socket on the other.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(tcp::socket client, asio::ssl::context& ssl, int backend_port)
      : tls_(std::move(client), ssl),
        plain_(tls_.get_executor()),
        backend_(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(backend_port)) {}

  void Start() {
    auto self = shared_from_this();
    tls_.async_handshake(asio::ssl::stream_base::server, [self](boost::system::error_code ec) {
      if (ec) return;
      self->plain_.async_connect(self->backend_, [self](boost::system::error_code ec2) {
        if (ec2) return;
        self->fromClient();
        self->fromBackend();
      });
    });
  }

 private:
  void fromClient() {
    auto self = shared_from_this();
    tls_.async_read_some(asio::buffer(up_), [self](boost::system::error_code ec, size_t n) {
      if (ec) {
        boost::system::error_code ignored;
        self->plain_.shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      asio::async_write(self->plain_, asio::buffer(self->up_, n),
                        [self](boost::system::error_code ec2, size_t) {
                          if (!ec2) self->fromClient();
                        });
    });
  }
  void fromBackend() {
    auto self = shared_from_this();
    plain_.async_read_some(asio::buffer(down_), [self](boost::system::error_code ec, size_t n) {
      if (ec) {
        self->tls_.async_shutdown([self](boost::system::error_code) {
          boost::system::error_code ignored;
          self->tls_.lowest_layer().close(ignored);
        });
        return;
      }
      asio::async_write(self->tls_, asio::buffer(self->down_, n),
                        [self](boost::system::error_code ec2, size_t) {
                          if (!ec2) self->fromBackend();
                        });
    });
  }

  asio::ssl::stream<tcp::socket> tls_;
  tcp::socket plain_;
  tcp::endpoint backend_;
  std::array<char, 16384> up_{};
  std::array<char, 16384> down_{};
};

}  // namespace

struct TlsFront::Impl {
  explicit Impl(int backend) : backend_port(backend) {}
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  int backend_port;
  std::string pem;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Tunnel>(std::move(s), ssl, backend_port)->Start();
      accept();
    });
  }
};

TlsFront::TlsFront(int backend_port) : impl_(std::make_unique<Impl>(backend_port)) {
  impl_->pem = useFreshCertificate(impl_->ssl);
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TlsFront::~TlsFront() {
  impl_->io.stop();
  impl_->thread.join();
}

int TlsFront::Port() const { return impl_->acceptor.local_endpoint().port(); }

const std::string& TlsFront::CertificatePEM() const { return impl_->pem; }

// ---- Sites ----

Sites::Sites() {
  front_ = std::make_unique<TlsFront>(server_.Port());
  httplib::Server& srv = server_.Server();
  srv.Get("/k/", [this](const httplib::Request& req, httplib::Response& res) {
    hit(req.path);
    res.set_content(TelegramPage(telegram()), "text/html; charset=utf-8");
  });
  AddInstagramRoutes(
      srv, [this] { return instagram(); }, [this](const std::string& p) { hit(p); });
}

Sites::~Sites() = default;

void Sites::SetTelegram(Json fixture) {
  std::lock_guard lock(mu_);
  telegram_ = std::move(fixture);
}

void Sites::SetInstagram(Json fixture) {
  std::lock_guard lock(mu_);
  instagram_ = std::move(fixture);
}

Json Sites::telegram() const {
  std::lock_guard lock(mu_);
  return telegram_;
}

Json Sites::instagram() const {
  std::lock_guard lock(mu_);
  return instagram_;
}

void Sites::hit(const std::string& path) {
  std::lock_guard lock(mu_);
  ++hits_[path];
}

int Sites::Hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::vector<std::string> Sites::ChromiumArgs() const {
  const std::string to = fmt::format("127.0.0.1:{}", TlsPort());
  return {fmt::format("--host-resolver-rules=MAP web.telegram.org {0}, MAP www.instagram.com {0}, "
                      "MAP instagram.com {0}, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                      to),
          "--ignore-certificate-errors"};
}

kelpwing::base::Result<std::unique_ptr<cdp::testing::Chromium>> Sites::StartChromium() const {
  return cdp::testing::Chromium::Start({}, ChromiumArgs());
}

// ---- TestBrowser ----

kelpwing::base::Result<std::unique_ptr<TestBrowser>> TestBrowser::Start(const Sites& sites) {
  auto c = sites.StartChromium();
  if (!c) return kelpwing::base::Fail(c.error());
  cdp::Options opts;
  opts.user_data_dir = (*c)->ProfileDir().string();
  auto b = cdp::Connect(kelpwing::base::Context::Background().WithTimeout(std::chrono::seconds(60)),
                        opts);
  if (!b) return kelpwing::base::Fail(b.error());
  return std::unique_ptr<TestBrowser>(new TestBrowser(std::move(*c), std::move(*b)));
}

TestBrowser::~TestBrowser() { (void)browser_.Close(); }

kelpwing::base::Result<std::unique_ptr<cdp::Page>> TestBrowser::NewTab(
    const kelpwing::base::Context& ctx) {
  return browser_.Open(ctx, "about:blank");
}

void TestBrowser::CloseTab(const kelpwing::base::Context& ctx, const cdp::Page& tab) {
  (void)browser_.Connection()->Call(ctx, "", "Target.closeTarget",
                                    Json{{"targetId", tab.TargetID()}});
}

// ---- FastClock ----

std::chrono::steady_clock::time_point FastClock::Now() const {
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::now() + offset_;
}

kelpwing::base::Status FastClock::Sleep(const kelpwing::base::Context& ctx,
                                        std::chrono::steady_clock::duration d) const {
  {
    std::lock_guard lock(mu_);
    offset_ += d;
    sleeps_.push_back(d);
  }
  auto real = std::chrono::duration_cast<std::chrono::steady_clock::duration>(d * scale_);
  if (auto err = ctx.Err()) return kelpwing::base::Fail(*err);
  return kelpwing::base::SleepFor(ctx, real);
}

std::vector<std::chrono::steady_clock::duration> FastClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace grelkin::standin
