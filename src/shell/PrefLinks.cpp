/*
 * Builds the web addresses the panes open from stored settings and hands them to the desktop's
 * browser. A setting that is no http or https URL with a host falls back: the home page to the
 * site, the site to PO_WEB_SITE_DEFAULT.
 */
#include "PrefLinks.h"

#include <QDesktopServices>

#include "PoAgentSettings.h"
#include "PoConf.h"
#include "PoUtils.h"

QString PrefLinks_Site()
{
    char* stored = PoConf_ReadString(PO_SETTING_WEB_SITE, PO_WEB_SITE_DEFAULT);
    QString site = QString::fromUtf8(stored != nullptr ? stored : PO_WEB_SITE_DEFAULT).trimmed();
    PoUtils_Free(stored);
    QUrl url(site);
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty())
        site = PO_WEB_SITE_DEFAULT;
    // Page paths begin with a slash, so one left at the end here would be doubled.
    while (site.endsWith('/'))
        site.chop(1);
    return site;
}

QUrl PrefLinks_Page(const char* path)
{
    return QUrl(PrefLinks_Site() + QString::fromUtf8(path));
}

QUrl PrefLinks_HomePage()
{
    char* stored = PoSettings_ReadString("HomePageAddress");
    QUrl url(QString::fromUtf8(stored != nullptr ? stored : "").trimmed());
    PoUtils_Free(stored);
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty())
        return QUrl(PrefLinks_Site());
    return url;
}

QUrl PrefLinks_Faq()
{
    return PrefLinks_Page("/en/faq.php");
}

QUrl PrefLinks_DoubleNatFaq()
{
    return PrefLinks_Page("/kr/faq.php#double_nat_portforward");
}

void PrefLinks_Open(const QUrl& url)
{
    QDesktopServices::openUrl(url);
}
