"""Card products by name, and loading of card images."""

import json

from .bull import Tbc80
from .card import Card
from .cardos import CardOs
from .egate import Cryptoflex, Egate
from .gemplus import GemXpresso, Gpk
from .passport import Passport
from .proton import Proton
from .setcos import SetCos44
from .setcos_generic import SetCos34, SetCos43, SetCos50
from .snd import CosmopolIC

PRODUCTS = {"iso": Card, "setcos34": SetCos34, "setcos43": SetCos43,
            "setcos44": SetCos44, "setcos50": SetCos50}
PRODUCTS.update({"egate": Egate, "cryptoflex": Cryptoflex})
PRODUCTS.update(gpk=Gpk, gemxpresso=GemXpresso)
PRODUCTS.update(proton=Proton)
PRODUCTS.update(snd=CosmopolIC)
PRODUCTS.update(cardos=CardOs)
PRODUCTS.update(passport=Passport)
PRODUCTS.update(tbc80=Tbc80)


def card_from_image(image):
    cls = PRODUCTS.get(image.get("product", "iso"))
    if cls is None:
        raise ValueError(f"unknown card product {image.get('product')!r}")
    return cls(image)


def load_image(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)
