#pragma once
// "/certificates/": the certificate and key files the TLS and SFTP access
// points name; one resource per file, carried as raw bytes.
#include "admin_backend/ResourceDomain.h"

class CSecurityCertificateResourceDomain : public IResourceDomain {
public:
    plib::TString GetRootName() override { return u"/certificates/"; }
    Bytes Get(const plib::TString& name) override;
    void Put(const plib::TString& name, const Bytes& body) override;
    void Delete(const plib::TString& name) override;

    // The folder the access points take their certificates from, created when missing.
    static plib::TString GetCertificateFolder();
    // Refuses anything but a plain file name of that folder.
    static void ValidateCertificateName(const plib::TString& name);
};
