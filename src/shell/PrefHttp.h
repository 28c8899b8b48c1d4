#pragma once
#include <QByteArray>
#include <QObject>
#include <QUrl>
#include <functional>

// One asynchronous HTTP GET on the calling (main) thread. done runs once,
// on that thread, with ok true and the body of a 200 answer, or ok false for
// any failure: no network, an error status, or no answer within timeoutMs.
// Nothing runs after context is destroyed.
void PrefHttp_Get(QObject* context, const QUrl& url, int timeoutMs, std::function<void(bool ok, const QByteArray& body)> done);

// "host" or "host:port" of a host setting as an http URL with path, or an
// empty URL when the setting is unusable.
QUrl PrefHttp_UrlOfHost(const QString& hostSetting, const char* path);
