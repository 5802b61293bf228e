/*
 * Builds the gateway's TLS context from the cryptographic device named in the device configuration
 * file. InitSslCtx starts the SSL library. StartEngineAndContext then reads the device and key
 * source, starts and configures the engine, and exports the user certificate from the device when
 * its file is missing. It checks that certificate, loads the private key, and binds key,
 * certificate and root into a context, retrying once after a fresh export. Each failure logs,
 * writes a start-up error text through Refuse and returns -1; InitSslCtx then drops the key and
 * ends the engine, and EndCryptoEngine releases everything later.
 */
#include "link/crypto_engine.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/gate_log.h"
#include "base/startup_error.h"
#include "link/cert_check.h"
#include "link/device_export.h"
#include "link/link_context.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/profile_file.h"
#include "platform/text_encoding.h"
#include "qelt/qelt.h"

namespace veld {
namespace {

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

// The deleter runs only for a non-null pointer, so a failed fopen yields an empty FilePtr and no
// fclose.
FilePtr OpenForReading(const std::string& path) {
  return FilePtr(fopen(path.c_str(), "rb"), &fclose);
}

// The PIN as the crypto operations take it: its bytes as held, without the terminator.
std::string_view PinOf(const LinkContext& g) { return PinText(g.szGatePin); }

// The text of the crypto SDK's most recent failure on this thread.
std::string SdkErrorText() {
  char text[256] = "";
  qelt::QELT_SSL_FormatErrMsg(qelt::QELT_SSL_GetLastError(), text);
  return text;
}

void Refuse(LinkContext& g, const char* gbk_text) { WriteStartupError(g.paths, gbk_text); }

// Steps on the certificate file: whose it is, its kind (and so the root that verifies
// the server) and its validity. Returns 0 with g.nCertKind and *root_path set, or -1
// after the log line and the start-up error text.
int CheckCertificate(LinkContext& g, const std::string& device, const std::string& cert_path,
                     std::string* root_path) {
  qelt::CertInfo info;
  if (qelt::QELT_GetCertInfo(cert_path, 0, &info) != qelt::kQeltOk) {
    GateLog(g.log, "QELT_GetCertInfo error!\r\n");
    Refuse(g, GBK("获取证书信息失败!"));
    return -1;
  }
  if (!CertUserMatches(info, g.szGateUser)) {
    // cert_user has no terminator; copying it into a zeroed array one byte longer makes it
    // printable.
    char cert_user[sizeof info.cert_user + 1] = {};
    memcpy(cert_user, info.cert_user, sizeof info.cert_user);
    GateLog(g.log, "您输入的用户名:%s与用户证书(%-8s)不匹配!\r\n", g.szGateUser, cert_user);
    Refuse(g, GBK("您输入的用户名与用户证书不匹配!"));
    return -1;
  }
  // g.nCertKind is set before the date check, so it stays set even when that check fails.
  g.nCertKind = CertKindOf(info);
  *root_path = DeviceFilePath(g, device, RootFileOf(g.nCertKind));

  char today[9];
  FormatDate(g.clock, today);
  if (!CertValidOn(info, today)) {
    char from[9];
    char to[9];
    LocalDateOf(info.valid_from, from);
    LocalDateOf(info.valid_to, to);
    GateLog(g.log, "Certificate valid from %s to %s, today is %s!\r\n", from, to, today);
    Refuse(g, GBK("当前系统日期超出了证书有效期范围无法登录到VELD服务器,"
                  "可能是系统日期设置不正确或证书已过期!"));
    return -1;
  }
  return 0;
}

// Loads the gateway's private key into *key: from the key file under the PIN when
// `key_from_file` is 1, else from the device. Returns 0, or -1 after log and text.
int LoadPrivateKey(LinkContext& g, const std::string& device, int key_from_file,
                   qelt::EvpPkeyPtr* key) {
  // Only the value 1 reads the key file; any other number from PriKeyFromFile takes the key from
  // the device.
  if (key_from_file == 1) {
    std::vector<unsigned char> der;
    if (DecryptKeyFile(g, DeviceFilePath(g, device, kKeyFileName), &der) != 0) {
      Refuse(g, GBK("解密私钥文件失败,可能是Pin码不对正确或私钥文件被破坏!"));
      return -1;
    }
    int result = qelt::QELT_E_Get_PriKey(qelt::kKeyAsData, g.hEngine.get(), qelt::kKeyUsageSign,
                                         der.data(), static_cast<uint32_t>(der.size()), key);
    // The decrypted key bytes are wiped as soon as the SDK has parsed them, whether or not it
    // succeeded.
    OPENSSL_cleanse(der.data(), der.size());
    if (result != qelt::kQeltOk || *key == nullptr) {
      GateLog(g.log, "QELT_E_Get_PriKey error!\r\n");
      Refuse(g, GBK("获取私钥失败!"));
      return -1;
    }
    return 0;
  }
  int result = qelt::QELT_E_Get_PriKey(qelt::kKeyInDevice, g.hEngine.get(), qelt::kKeyUsageSign,
                                       nullptr, 0, key);
  if (result != qelt::kQeltOk || *key == nullptr) {
    GateLog(g.log, "QELT_E_Get_PriKey error：%s!\r\n", SdkErrorText().c_str());
    Refuse(g, GBK("获取私钥失败!"));
    return -1;
  }
  return 0;
}

// Everything of InitSslCtx after the SSL library is up. Returns 0 with the context,
// key and engine in `g`, or -1 after log and text (the caller ends the engine).
int StartEngineAndContext(LinkContext& g) {
  const std::string conf = DeviceConfPath(g);
  char device[40] = "";
  platform::GetProfileString("Default", "device", "", device, sizeof device, conf);
  if (device[0] == '\0') {
    GateLog(g.log, "Read default device from ini file error!\r\n");
    Refuse(g, GBK("从配置文件读取默认加密设备错误!"));
    return -1;
  }
  // A two-byte buffer holds a one-character setting; atoi turns it into the key source used below.
  char key_from_file[2] = "";
  platform::GetProfileString(device, "PriKeyFromFile", "", key_from_file, sizeof key_from_file,
                             conf);
  if (key_from_file[0] == '\0') {
    GateLog(g.log, "Read 'PriKeyFromFile' from ini file error,default device: %s!\r\n", device);
    Refuse(g, GBK("从配置文件读取私钥存储类型错误!"));
    return -1;
  }
  const int pri_key_from_file = atoi(key_from_file);

  // strnlen bounds the text to one byte less than the array, so it never runs past szGateExtra.
  const std::string extra(g.szGateExtra, strnlen(g.szGateExtra, sizeof g.szGateExtra - 1));
  if (qelt::QELT_E_Init_Engine(&g.hEngine, conf, extra, qelt::kEngineSoftwareDevice) !=
      qelt::kQeltOk) {
    GateLog(g.log, "QELT_E_Init_Engine e:%s!\r\n", SdkErrorText().c_str());
    Refuse(g, GBK("初始化加密设备出错!"));
    return -1;
  }
  if (qelt::QELT_E_Set_Default(g.hEngine.get(), qelt::kAllAlgorithms) != qelt::kQeltOk) {
    GateLog(g.log, "QELT_E_Set_Default error: %s!\r\n", SdkErrorText().c_str());
    Refuse(g, GBK("设置加密算法出错!"));
    return -1;
  }

  // A missing certificate file is exported from the device before anything is checked; if that
  // export fails the start ends.
  const std::string cert_path = DeviceFilePath(g, device, "signcert.der");
  if (!platform::FileExists(cert_path)) {
    GateLog(g.log, "用户证书文件:%s不存在!\r\n", cert_path.c_str());
    GateLog(g.log, "系统正在尝试从设备中导出用户证书...!\r\n");
    if (ExportUserCert(g.log, cert_path, conf, extra.c_str()) != 1) {
      GateLog(g.log, "尝试从设备中导出用户证书失败!\r\n");
      Refuse(g, GBK("用户证书证书文件不存在!"));
      return -1;
    }
  }
  std::string root_path;
  if (CheckCertificate(g, device, cert_path, &root_path) != 0) return -1;

  qelt::EvpPkeyPtr key;
  if (LoadPrivateKey(g, device, pri_key_from_file, &key) != 0) return -1;

  // Certificate and context, with one export from the device for the whole step. An
  // exported certificate passes the same checks as the one it replaces.
  bool exported = false;
  // Runs at most twice: the first failure to load the certificate or build the context triggers
  // one export and a fresh CheckCertificate, which may change root_path; any later failure ends
  // the start.
  for (;;) {
    qelt::X509Ptr cert;
    if (qelt::QELT_E_Get_Cert(qelt::kCertFromFile, g.hEngine.get(), 0, cert_path, 0, &cert) !=
            qelt::kQeltOk ||
        cert == nullptr) {
      GateLog(g.log, "QELT_E_Get_Cert error!\r\n");
      if (!exported) {
        exported = true;
        GateLog(g.log, "export user certificate from device error!\r\n");
        if (ExportUserCert(g.log, cert_path, conf, extra.c_str()) == 1) {
          if (CheckCertificate(g, device, cert_path, &root_path) != 0) return -1;
          continue;
        }
      }
      Refuse(g, GBK("加载证书文件失败!"));
      return -1;
    }
    // The context uses the root file chosen by the certificate kind and allows TLS 1.2 and 1.3.
    qelt::SslCtxPtr ctx =
        qelt::QELT_SSL_SetupCtx(root_path, key.get(), cert.get(), 0, 0, 0, qelt::kGatewayCipherList,
                                qelt::kSslTls12 | qelt::kSslTls13);
    if (ctx == nullptr) {
      GateLog(g.log, "QELT_SSL_SetupCtx error：%s!\r\n", SdkErrorText().c_str());
      if (!exported) {
        exported = true;
        GateLog(g.log, "系统正在尝试从设备中导出用户证书...!\r\n");
        if (ExportUserCert(g.log, cert_path, conf, extra.c_str()) == 1) {
          if (CheckCertificate(g, device, cert_path, &root_path) != 0) return -1;
          continue;
        }
        GateLog(g.log, "尝试从设备中导出用户证书失败!\r\n");
      }
      Refuse(g, GBK("绑定密钥失败,可能是私钥与用户证书不匹配!"));
      return -1;
    }
    // Only on success do the context and key pass into g; the context becomes a raw pointer that
    // EndCryptoEngine frees.
    g.hSslCtx = ctx.release();
    g.hPriKey = std::move(key);
    return 0;
  }
}

}  // namespace

// These forward to the overloads that take the gate path.
std::string DeviceConfPath(const LinkContext& g) { return DeviceConfPath(g.szGatePath); }

std::string DeviceFilePath(const LinkContext& g, const std::string& device, const char* name) {
  return DeviceFilePath(g.szGatePath, device, name);
}

int CheckPin(LinkContext& g) { return CheckPinFile(g.szGatePath, PinOf(g)); }

int DecryptKeyFile(LinkContext& g, const std::string& path, std::vector<unsigned char>* key) {
  FilePtr file = OpenForReading(path);
  if (file == nullptr) {
    GateLog(g.log, "fopen() Error,解密私钥文件失败!\r\n");
    Refuse(g, GBK("打开c:\\veldbase\\ssl\\soft\\key.pem失败!"));
    return -1;
  }
  unsigned char sealed[kKeyFileMax];
  size_t len = fread(sealed, 1, sizeof sealed, file.get());
  // At most kKeyFileMax bytes of the file are read; key is sized to kKeyFileMax for the decryption
  // output and then shrunk to the length it reports, or emptied on failure.
  key->assign(kKeyFileMax, 0);
  uint32_t key_len = kKeyFileMax;
  if (qelt::QELT_PasswordDecrypt(PinOf(g), sealed, static_cast<uint32_t>(len), key->data(),
                                 &key_len) != qelt::kQeltOk) {
    key->clear();
    GateLog(g.log, "decrypt privateKey_buf Error!\r\n");
    Refuse(g, GBK("解密密钥文件失败!请检查c:\\Veldbase\\SSL\\Soft\\Key.pem "
                  "或者PIN码和密钥文件不配对!"));
    return -1;
  }
  key->resize(key_len);
  return 0;
}

int InitSslCtx(LinkContext& g) {
  GateLog(g.log, "Da_ssl_int!\r\n");
  // OpenSSL 3 serialises its own state, so no lock table is handed to it.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
      1) {
    GateLog(g.log, "SSL_library_init error!\r\n");
    Refuse(g, GBK("加载SSL库失败!"));
    return -1;
  }
  // Earlier entries on OpenSSL's error queue are cleared so they are not confused with this
  // start's errors.
  ERR_clear_error();
  if (StartEngineAndContext(g) == 0) return 0;

  // The context is stored only on success, so on failure dropping the key and ending a started
  // engine undoes the partial start.
  g.hPriKey.reset();
  if (g.hEngine != nullptr && qelt::QELT_E_End_Engine(&g.hEngine) != qelt::kQeltOk) {
    printf("QELT_E_End_Engine error\n");
  }
  return -1;
}

void EndCryptoEngine(LinkContext& g) {
  // Each handle is cleared after release, so a second call finds nothing to free.
  if (g.hSslCtx != nullptr) SSL_CTX_free(g.hSslCtx);
  g.hSslCtx = nullptr;
  g.hPriKey.reset();
  if (g.hEngine != nullptr) qelt::QELT_E_End_Engine(&g.hEngine);
}

}  // namespace veld
