/*
 * Serves fixed HTTP answers on a loopback port that the system picks, so tests can point a client
 * at known addresses. Tests set a Response for each path with route, build full addresses with
 * url, and read back with requests how often each path was asked. Each socket gathers its bytes
 * until the blank line that ends the headers arrives. The path in the request line then picks a
 * route, and unknown paths get 404. A silent route counts the request but writes nothing and keeps
 * the socket open, so the client's own timeout has to run out.
 */
#pragma once

// A small HTTP server on 127.0.0.1 for the update checker's tests: each path answers with a
// fixed status and body, or accepts the connection and never answers.

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <map>
#include <string>

namespace qv::testing {

class LocalHttpServer : public QTcpServer {
  public:
    struct Response {
        int status = 200;
        std::string body;
        bool isSilent = false;  // keeps the connection open without a word
    };

    // Port 0 lets the system choose a free port, which url later reads back through serverPort.
    // The loop drains every queued connection, because one signal can stand for several. Each
    // socket is the context of its own connections, so those connections end with it, and the
    // socket deletes itself once the peer disconnects.
    LocalHttpServer() {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    // A later call for the same path replaces the earlier response, which lets a test change what
    // a feed says between checks.
    void route(const std::string& path, Response response) { routes_[path] = response; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(serverPort()) + path;
    }
    int requests(const std::string& path) const {
        auto it = counts_.find(path);
        return it == counts_.end() ? 0 : it->second;
    }

  private:
    // Only the request line is parsed, and any body is ignored. A request line without a second
    // word counts as path "/". The count goes up before the route lookup, so 404 and silent paths
    // are counted too.
    void read(QTcpSocket* socket) {
        QByteArray& request = pending_[socket];
        request += socket->readAll();
        if (!request.contains("\r\n\r\n")) {
            return;
        }
        const QList<QByteArray> requestLine = request.left(request.indexOf("\r\n")).split(' ');
        const std::string path = requestLine.size() > 1 ? requestLine[1].toStdString() : "/";
        pending_.erase(socket);
        ++counts_[path];
        auto it = routes_.find(path);
        const Response response = it == routes_.end() ? Response{404, "not found"} : it->second;
        if (response.isSilent) {
            return;
        }
        const QByteArray body = QByteArray::fromStdString(response.body);
        // Content-Length is taken from the body's byte size, and disconnectFromHost waits for the
        // written answer to go out before it closes.
        QByteArray answer = "HTTP/1.1 " + QByteArray::number(response.status) + " Answer\r\n";
        answer +=
            "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        socket->write(answer);
        socket->disconnectFromHost();
    }

    std::map<std::string, Response> routes_;
    std::map<std::string, int> counts_;
    std::map<QTcpSocket*, QByteArray> pending_;
};

}  // namespace qv::testing
