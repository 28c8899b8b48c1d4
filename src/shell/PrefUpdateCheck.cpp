/*
 * Fetches a version text over HTTP, compares it with the running program's version and reports the
 * outcome with a text to show. A failed request and an unreadable version on either side both end
 * as PO_UPDATE_FAILED, because -2 stands for both.
 */
#include "PrefUpdateCheck.h"

#include <QRegularExpression>
#include <QStringList>

#include "AppEntry.h"
#include "PoConf.h"
#include "PoUtils.h"
#include "PrefHttp.h"

namespace {

constexpr int kTimeoutMs = 5000;

// Accepts one to six groups of one to six digits, so a part is at most 999999 and fits an int;
// "1.2b" or an HTML page is refused and out stays untouched.
bool numbers(const QString& text, QList<int>* out)
{
    static const QRegularExpression dotted("^[0-9]{1,6}(\\.[0-9]{1,6}){0,5}$");
    if (!dotted.match(text).hasMatch())
        return false;
    for (const QString& part : text.split('.'))
        out->append(part.toInt());
    return true;
}

} // namespace

int PrefUpdate_Compare(const QString& a, const QString& b)
{
    QList<int> x, y;
    if (!numbers(a, &x) || !numbers(b, &y))
        return -2;
    // The shorter list is padded with zeros, so "1.2" equals "1.2.0" and is older than "1.2.1".
    while (x.size() < y.size())
        x.append(0);
    while (y.size() < x.size())
        y.append(0);
    for (int i = 0; i < x.size(); i++)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

QString PrefUpdate_CurrentVersion()
{
    QString full = QString::fromUtf8(g_versionStr != nullptr ? g_versionStr : "");
    return full.section(' ', 0, 0);
}

void PrefUpdate_Check(QObject* context, std::function<void(PrefUpdateResult, const QString&, const QString&)> done)
{
    char* stored = PoConf_ReadString(PO_SETTING_UPDATE_CHECK_ADDRESS, PO_UPDATE_CHECK_ADDRESS_DEFAULT);
    QUrl url(QString::fromUtf8(stored != nullptr ? stored : PO_UPDATE_CHECK_ADDRESS_DEFAULT).trimmed());
    PoUtils_Free(stored);
    // Any other scheme, such as file, leaves an empty url in place of the stored address.
    if (url.scheme() != "http" && url.scheme() != "https")
        url = QUrl();
    PrefHttp_Get(context, url, kTimeoutMs, [done](bool ok, const QByteArray& body) {
        QString newest = QString::fromUtf8(body).trimmed();
        int order = ok ? PrefUpdate_Compare(newest, PrefUpdate_CurrentVersion()) : -2;
        if (order == -2)
            done(PO_UPDATE_FAILED, QString(), QObject::tr("The update check failed."));
        else if (order > 0)
            done(PO_UPDATE_NEWER, newest, QObject::tr("A newer version (%1) is available.").arg(newest));
        else
            done(PO_UPDATE_NONE, newest, QObject::tr("No update found."));
    });
}
