#pragma once
#include <QDesktopServices>
#include <QObject>
#include <QStringList>
#include <QUrl>

// Takes the place of the browser for http and https links while it lives.
class CUrlRecorder : public QObject {
    Q_OBJECT
public:
    CUrlRecorder()
    {
        QDesktopServices::setUrlHandler("http", this, "open");
        QDesktopServices::setUrlHandler("https", this, "open");
    }
    ~CUrlRecorder() override
    {
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
    }
    QStringList opened() const { return m_opened; }

public slots:
    void open(const QUrl& url) { m_opened << url.toString(); }

private:
    QStringList m_opened;
};
