#pragma once
#include <QString>
#include <QUrl>

// The web pages the settings window opens. The site is the setting
// "WebSiteAddress" (a reserved example domain by default); the pages are
// paths on it. Pages open in the default browser (QDesktopServices).

constexpr const char* PO_SETTING_WEB_SITE = "WebSiteAddress";
constexpr const char* PO_WEB_SITE_DEFAULT = "http://www.example.com";

// The site without a trailing slash.
QString PrefLinks_Site();
QUrl PrefLinks_Page(const char* path);
// The maker's home page: the setting "HomePageAddress" (the status menu's
// too), else the site.
QUrl PrefLinks_HomePage();
// "/en/faq.php"
QUrl PrefLinks_Faq();
// "/kr/faq.php#double_nat_portforward"
QUrl PrefLinks_DoubleNatFaq();
void PrefLinks_Open(const QUrl& url);
