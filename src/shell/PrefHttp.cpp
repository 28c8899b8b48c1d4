/*
 * Fetches a small HTTP body within a time limit and reports through one callback.
 * PrefHttp_UrlOfHost gives an empty URL for an unusable host setting and PrefHttp_Get treats that
 * as a failure, so callers can chain the two without a check.
 */
#include "PrefHttp.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

namespace {

// A longer body is cut to its first 65,536 bytes and still counts as ok.
constexpr qint64 kMaxBody = 64 * 1024;

QNetworkAccessManager* manager()
{
    // One per thread that asks (the main thread); lives until the application ends.
    static thread_local QNetworkAccessManager* instance = nullptr;
    if (instance == nullptr)
        instance = new QNetworkAccessManager(QCoreApplication::instance());
    return instance;
}

} // namespace

void PrefHttp_Get(QObject* context, const QUrl& url, int timeoutMs, std::function<void(bool, const QByteArray&)> done)
{
    QPointer<QObject> alive(context);
    if (!url.isValid() || url.isEmpty()) {
        // Queued instead of called directly, so done does not run inside PrefHttp_Get.
        QTimer::singleShot(0, context, [done] { done(false, {}); });
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    // Redirects are not followed: a 302 ends with ok false.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = manager()->get(request);
    // A stalled answer that still trickles data ends at the limit as well.
    auto* limit = new QTimer(reply);
    limit->setSingleShot(true);
    // abort() makes the reply emit finished with an error, so the lambda below reports the
    // time-out too.
    QObject::connect(limit, &QTimer::timeout, reply, &QNetworkReply::abort);
    limit->start(timeoutMs);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, alive, done] {
        // Comes before the context test so the reply is freed even if the context is gone.
        reply->deleteLater();
        if (alive.isNull())
            return;
        int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        bool ok = reply->error() == QNetworkReply::NoError && status == 200;
        done(ok, ok ? reply->read(kMaxBody) : QByteArray());
    });
}

QUrl PrefHttp_UrlOfHost(const QString& hostSetting, const char* path)
{
    QString host = hostSetting.trimmed();
    // A slash or an @ would change which part QUrl takes for the host, so such settings are
    // refused. A port, as in host:8080, passes.
    if (host.isEmpty() || host.contains('/') || host.contains('@'))
        return {};
    QUrl url("http://" + host + QString::fromUtf8(path));
    if (!url.isValid() || url.host().isEmpty())
        return {};
    return url;
}
