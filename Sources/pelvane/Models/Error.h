#pragma once

#include <QString>
#include <exception>
#include <memory>
#include <string>

namespace pelvane {

// The base of every error the program throws: it carries one user-facing sentence.
class Error : public std::exception {
public:
    virtual QString localizedDescription() const = 0;
    virtual std::shared_ptr<const Error> clone() const = 0;
    const char* what() const noexcept override;

private:
    mutable std::string whatText_;
};

// A low-level failure of a domain ("pelvane" for our own) with a small code and its description.
class SystemError : public Error {
public:
    SystemError(QString domain, int code, QString description)
        : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

    const QString& domain() const { return domain_; }
    int code() const { return code_; }
    QString localizedDescription() const override { return description_; }
    std::shared_ptr<const Error> clone() const override { return std::make_shared<SystemError>(*this); }

private:
    QString domain_;
    int code_;
    QString description_;
};

// The user-facing sentence of any exception: an Error's own, else what() in the locale's encoding.
QString describe(const std::exception& error);

}  // namespace pelvane
