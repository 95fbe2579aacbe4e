#pragma once

// A TLS 1.3 client whose handshake is OpenSSL's and whose records after it
// the test makes itself: over-long, tampered, without a type, a key update
// of any shape, an alert. What the server sends back is read through
// OpenSSL, which checks every record and follows the server's key updates,
// and every alert it reads is kept. It is a strict peer, not a second copy
// of the server's record layer: the keys are drawn and the records sealed
// here, with OpenSSL's primitives alone.
//
// The socket is non-blocking and every wait runs the Qt loop, since the
// server under test runs on this thread's loop.

#include "rawpeers.h"

#include <QByteArray>
#include <QHostAddress>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// What the client offers in its handshake.
struct RecordPeerOffer
{
    int maxVersion = TLS1_3_VERSION;
    const char *suites = "TLS_AES_128_GCM_SHA256";
    QByteArray alpn = {}; // e.g. "vortenix/2"; none by default
};

class RecordPeer
{
public:
    // The record types, and the alerts a test looks for (RFC 8446, 6).
    enum : std::uint8_t { AlertRecord = 21, HandshakeRecord = 22, ApplicationData = 23 };
    enum : int {
        CloseNotify = 0x0100,
        UnexpectedMessage = 0x020a,
        BadRecordMac = 0x0214,
        RecordOverflow = 0x0216,
        HandshakeFailure = 0x0228,
        IllegalParameter = 0x022f,
        DecodeError = 0x0232,
        ProtocolVersion = 0x0246,
    };

    using Offer = RecordPeerOffer;

    explicit RecordPeer(const char *address = "127.0.0.1") : m_address(address) {}
    ~RecordPeer()
    {
        SSL_free(m_ssl);
        SSL_CTX_free(m_context);
        if (m_socket >= 0)
            ::close(m_socket);
    }
    RecordPeer(const RecordPeer &) = delete;
    RecordPeer &operator=(const RecordPeer &) = delete;

    // True once the handshake is done; false when it failed (alerts then
    // holds what the server said) or timed out.
    bool handshake(quint16 port, const Offer &offer = {})
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, m_address, &local.sin_addr);
        ::bind(m_socket, reinterpret_cast<sockaddr *>(&local), sizeof local);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::connect(m_socket, reinterpret_cast<sockaddr *>(&server), sizeof server);
        m_context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(m_context, offer.maxVersion);
        SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION);
        if (offer.maxVersion < TLS1_3_VERSION)
            SSL_CTX_set_cipher_list(m_context, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256");
        else
            SSL_CTX_set_ciphersuites(m_context, offer.suites);
        SSL_CTX_set_keylog_callback(m_context, &RecordPeer::noteSecret);
        m_ssl = SSL_new(m_context);
        SSL_set_app_data(m_ssl, this);
        SSL_set_fd(m_ssl, m_socket);
        SSL_set_info_callback(m_ssl, &RecordPeer::noteAlert);
        SSL_set_msg_callback(m_ssl, &RecordPeer::noteMessage);
        SSL_set_msg_callback_arg(m_ssl, this);
        if (!offer.alpn.isEmpty()) {
            QByteArray wire(1, char(offer.alpn.size()));
            wire += offer.alpn;
            SSL_set_alpn_protos(m_ssl, reinterpret_cast<const unsigned char *>(wire.constData()), unsigned(wire.size()));
        }
        bool failed = false;
        const bool done = waitFor([&] {
            const int result = SSL_connect(m_ssl);
            if (result == 1)
                return true;
            const int error = SSL_get_error(m_ssl, result);
            failed = error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
            return failed;
        });
        ERR_clear_error();
        if (!done || failed)
            return false;
        return keyed();
    }

    // One record under the client's traffic key: `content`, its real type,
    // `padding` zeros. `innerType` 0 leaves the type out (all padding).
    void send(std::uint8_t innerType, QByteArrayView content, int padding = 0, bool tamper = false)
    {
        QByteArray inner = content.toByteArray();
        if (innerType)
            inner.append(char(innerType));
        inner.append(QByteArray(padding, '\0'));
        sendRaw(sealed(inner, tamper));
    }
    // The client's own key update; `askServer`: update_requested.
    void updateKey(bool askServer)
    {
        const char message[] = {24, 0, 0, 1, char(askServer ? 1 : 0)};
        send(HandshakeRecord, QByteArrayView(message, 5));
        nextKey();
    }
    void sendRaw(QByteArrayView bytes)
    {
        for (qsizetype at = 0; at < bytes.size();) {
            const ssize_t n = ::send(m_socket, bytes.data() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
            if (n > 0)
                at += n;
            else if (errno == EAGAIN)
                runFor(1);
            else
                return;
        }
    }

    // What the server sent, read through OpenSSL, until `until` holds, the
    // connection ends or the time is up; whether it ended.
    template<class Until>
    bool read(Until until, int timeoutMs = 5000)
    {
        waitFor([&] {
            for (;;) {
                if (m_ended || until())
                    return true;
                char buffer[16384];
                const int n = SSL_read(m_ssl, buffer, int(sizeof buffer));
                if (n > 0) {
                    received.append(buffer, n);
                    events.append('D');
                    continue;
                }
                const int error = SSL_get_error(m_ssl, n);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                    return false;
                m_ended = true;
                ERR_clear_error();
                return true;
            }
        }, timeoutMs);
        return m_ended;
    }
    bool readToEnd(int timeoutMs = 5000) { return read([] { return false; }, timeoutMs); }

    // Alerts from the server, (level << 8) | description, in order.
    std::vector<int> alerts;
    // What the server's records carried.
    QByteArray received;
    // In order: 'K' a key update from the server, 'D' data read.
    QByteArray events;

private:
    static void noteSecret(const SSL *ssl, const char *line)
    {
        auto *peer = static_cast<RecordPeer *>(SSL_get_app_data(ssl));
        const std::string_view text(line);
        constexpr std::string_view client = "CLIENT_TRAFFIC_SECRET_0 ";
        if (peer && text.starts_with(client))
            peer->m_secret = QByteArray::fromHex(QByteArray(text.substr(text.rfind(' ') + 1).data(),
                                                            qsizetype(text.size() - text.rfind(' ') - 1)));
    }
    static void noteAlert(const SSL *ssl, int where, int value)
    {
        auto *peer = static_cast<RecordPeer *>(SSL_get_app_data(ssl));
        if (peer && (where & SSL_CB_READ_ALERT))
            peer->alerts.push_back(value);
    }
    static void noteMessage(int writing, int, int type, const void *bytes, size_t size, SSL *, void *arg)
    {
        auto *peer = static_cast<RecordPeer *>(arg);
        if (!writing && type == SSL3_RT_HANDSHAKE && size > 0 && static_cast<const unsigned char *>(bytes)[0] == 24)
            peer->events.append('K');
    }

    // HKDF-Expand-Label with an empty context, one block (RFC 8446, 7.1).
    QByteArray expandLabel(const char *label, int length) const
    {
        QByteArray info;
        info.append(char(length >> 8)).append(char(length));
        const QByteArray full = QByteArray("tls13 ") + label;
        info.append(char(full.size())).append(full).append('\0').append('\1');
        unsigned char block[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        HMAC(EVP_sha256(), m_secret.constData(), int(m_secret.size()),
             reinterpret_cast<const unsigned char *>(info.constData()), size_t(info.size()), block, &size);
        return QByteArray(reinterpret_cast<const char *>(block), length);
    }
    bool keyed()
    {
        if (m_secret.size() != 32)
            return false;
        m_key = expandLabel("key", 16);
        m_iv = expandLabel("iv", 12);
        m_sequence = 0;
        return true;
    }
    void nextKey()
    {
        m_secret = expandLabel("traffic upd", 32);
        keyed();
    }
    QByteArray sealed(const QByteArray &inner, bool tamper)
    {
        const int length = int(inner.size()) + 16;
        QByteArray record;
        record.append(char(ApplicationData)).append('\3').append('\3');
        record.append(char(length >> 8)).append(char(length));
        unsigned char nonce[12];
        std::memcpy(nonce, m_iv.constData(), 12);
        for (int i = 0; i < 8; ++i)
            nonce[11 - i] ^= std::uint8_t(m_sequence >> (8 * i));
        ++m_sequence;
        QByteArray body(inner.size() + 16, '\0');
        EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
        int done = 0;
        EVP_EncryptInit_ex(cipher, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const unsigned char *>(m_key.constData()),
                           nonce);
        EVP_EncryptUpdate(cipher, nullptr, &done, reinterpret_cast<const unsigned char *>(record.constData()), 5);
        EVP_EncryptUpdate(cipher, reinterpret_cast<unsigned char *>(body.data()), &done,
                          reinterpret_cast<const unsigned char *>(inner.constData()), int(inner.size()));
        EVP_EncryptFinal_ex(cipher, reinterpret_cast<unsigned char *>(body.data()) + done, &done);
        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, 16, body.data() + inner.size());
        EVP_CIPHER_CTX_free(cipher);
        if (tamper)
            body[0] = char(body[0] ^ 0x01);
        return record + body;
    }

    const char *m_address;
    int m_socket = -1;
    SSL_CTX *m_context = nullptr;
    SSL *m_ssl = nullptr;
    QByteArray m_secret, m_key, m_iv;
    std::uint64_t m_sequence = 0;
    bool m_ended = false;
};
